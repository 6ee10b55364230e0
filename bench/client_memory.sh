#!/usr/bin/env bash
# Memory of the whole client while connected and idle: the proportional set size
# (PSS, from /proc/<pid>/smaps_rollup) of every process that belongs to it: the
# program, WebKit's web and network processes and the tunnel-core. PSS splits a
# shared library's pages among every process that maps them, so it drops while
# other programs (another WebKit program, a compositor) use the same libraries;
# the private part (USS: pages no other process shares) does not, and each
# setting's effect is told from it. The client
# runs on a virtual display under a private session bus, connected through the
# demo relay, with its own HOME. The figure is printed against the goal of
# 150 MB (the Electron-based desktop proxy clients users pick today take about
# 120-150 MB), once with all of WebKit's memory settings and once with each of
# them left at WebKit's default (TOV_WEBKIT_DEFAULTS), and with none. It
# measures; it never fails.
#
#   bench/client_memory.sh [settle-seconds]     (default 20: idle time before measuring)
#
# TOV_BUILD_DIR names the build tree (default build/release, configured if
# needed). The demo relay of that tree is restarted on ports of its own.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
settle=${1:-20}
build=${TOV_BUILD_DIR:-build/release}
goal_mb=150

if [ -z "${TOV_BENCH_IN_SESSION:-}" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache > /dev/null || exit 1
  fi
  cmake --build "$build" --target tovrane3 tovrane3-relay tovrane3-server-list > /dev/null || exit 1
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  # The client never sees the developer's settings or desktop.
  export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache
  unset XDG_RUNTIME_DIR DISPLAY
  TOV_BENCH_IN_SESSION=1 dbus-run-session -- "$0" "$@" 2> >(grep -v '^dbus-daemon' >&2)
  exit 0
fi

display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$display_file" 2> /dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$display_file")
rm -f "$display_file"

TOV_DEMO_WEB_PORT=18643 TOV_DEMO_SSH_PORT=18622 scripts/demo-network "$build" > /dev/null
relay=$(cat "$build/demo/relay.pid")
trap 'kill $relay $xvfb 2> /dev/null' EXIT
export BROWSER=/bin/true

# measure LABEL DEFAULTS: the client's PSS in MB, after it connected and idled.
measure() {
  local label=$1 defaults=$2 trace marker pid total=0 private=0
  trace=$(mktemp)
  TOV_WEBKIT_DEFAULTS=$defaults TOV_PAGE_BRIDGE_TRACE=$trace "$build/ui/tovrane3" > /dev/null 2>&1 &
  pid=$!
  for _ in $(seq 600); do grep -q '"state":"connected"' "$trace" && break; sleep 0.1; done
  if ! grep -q '"state":"connected"' "$trace"; then
    echo "$label: did not connect" >&2
  fi
  sleep "$settle"
  marker="TOV_PAGE_BRIDGE_TRACE=$trace"
  local parts=""
  for proc in /proc/[0-9]*; do
    { tr '\0' '\n' < "$proc/environ"; } 2> /dev/null | grep -qxF "$marker" || continue
    local kb own name
    kb=$(awk '/^Pss:/ {print $2}' "$proc/smaps_rollup" 2> /dev/null)
    own=$(awk '/^Private_(Clean|Dirty):/ {sum += $2} END {print sum}' "$proc/smaps_rollup" 2> /dev/null)
    name=$(basename "$(readlink "$proc/exe")")
    [ -n "$kb" ] || continue
    total=$((total + kb))
    private=$((private + own))
    parts+=" $name=$((kb / 1024))"
  done
  kill -TERM "$pid"
  wait "$pid" 2> /dev/null
  rm -f "$trace"
  printf '%-30s PSS %6.1f MB  USS %6.1f MB  (PSS by process:%s )\n' "$label" \
    "$(echo "$total / 1024" | bc -l)" "$(echo "$private / 1024" | bc -l)" "$parts"
  echo "$total $private" > "$home_results/$label"
}

home_results=$(mktemp -d)
all=compositing,cache-model,memory-pressure,ephemeral,page-cache
echo "client PSS while connected and idle (${settle} s), goal $goal_mb MB"
measure "all memory settings" ""
for setting in ${all//,/ }; do
  measure "without $setting" "$setting"
done
measure "none (WebKit's defaults)" "$all"

read -r best bestPrivate < "$home_results/all memory settings"
printf '\nwith every setting: PSS %.1f MB, %.0f%% of the %d MB goal\n' "$(echo "$best / 1024" | bc -l)" \
  "$(echo "100 * $best / 1024 / $goal_mb" | bc -l)" "$goal_mb"
for setting in ${all//,/ } all; do
  label="without $setting"
  [ "$setting" = all ] && label="none (WebKit's defaults)"
  read -r _ withoutPrivate < "$home_results/$label"
  printf '  %-16s saves %6.1f MB of private memory\n' "${setting/all/all together}" \
    "$(echo "($withoutPrivate - $bestPrivate) / 1024" | bc -l)"
done
rm -rf "$home_results"
