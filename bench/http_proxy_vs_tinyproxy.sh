#!/usr/bin/env bash
# The local HTTP proxy program against tinyproxy on loopback, same origin, one
# run: bulk download (GET forward and CONNECT), sequential small requests and
# concurrent small requests. Prints each figure beside tinyproxy's with the
# ratio, and the direct path for scale. It measures; it never fails a build.
#
#   sudo bench/http_proxy_vs_tinyproxy.sh
#
# Needs root (apt-get for nginx when missing; tinyproxy drops to nobody). Knobs:
#   BIG_MIB=256 ROUNDS=3 SEQ_N=200 CONC=50 CONC_N=2000
# The candidates take turns, in a rotating order, round after round, so that a
# drift of the machine's load does not favour one; each figure is the median of
# its rounds.
#   ORIGIN_PORT=18280 OURS_PORT=18281 TINYPROXY_PORT=18282
#   TOV_BUILD_DIR=build/bench (configured as Release when missing)  NO_INSTALL=1
# The program runs as the client runs it, with its statistics records on (they
# go to a file here). Every process it starts is recorded by PID and stopped by
# PID at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
: "${BIG_MIB:=256}" "${ROUNDS:=3}" "${SEQ_N:=200}" "${CONC:=50}" "${CONC_N:=2000}"
: "${ORIGIN_PORT:=18280}" "${OURS_PORT:=18281}" "${TINYPROXY_PORT:=18282}"
: "${TOV_BUILD_DIR:=build/bench}" "${NO_INSTALL:=}"
HOST=127.0.0.1
WORK=$(mktemp -d /tmp/http-proxy-bench.XXXXXX)
chmod 0755 "$WORK"   # nginx workers and tinyproxy read and write here as nobody

BENCH_NAME=http-proxy-bench
source "$PWD/bench/bench_processes.sh"
source "$PWD/bench/proxy_figures.sh"

# ---- set-up
[[ $(id -u) == 0 ]] || die "run as root: it installs what is missing and tinyproxy changes its user"
[[ -z $NO_INSTALL ]] && install_missing nginx-light tinyproxy curl
ports_free "$ORIGIN_PORT" "$OURS_PORT" "$TINYPROXY_PORT"
HTTP_PROXY_PROGRAM=$(built_program helpers/http-proxy/tovrane3-http-proxy)
start_origin

: >"$WORK/tinyproxy.log"; chown nobody "$WORK/tinyproxy.log"
cat >"$WORK/tinyproxy.conf" <<CONF
User nobody
Group nogroup
Port $TINYPROXY_PORT
Listen $HOST
Timeout 600
LogFile "$WORK/tinyproxy.log"
LogLevel Warning
MaxClients 512
Allow 127.0.0.1
DisableViaHeader Yes
CONF

# ---- the candidates: "http-proxy", "tinyproxy"; "direct" is measured once for scale
PROXY_PID=""
start_proxy() {  # CANDIDATE
  case $1 in
    http-proxy)
      "$HTTP_PROXY_PROGRAM" tovraneStats=true "proxyPort=$OURS_PORT" disableLocalInterface=true logLevel=1 \
        >>"$WORK/http-proxy.out" 2>&1 &
      PROXY_PID=$!
      PIDS+=("$PROXY_PID")
      wait_port "$OURS_PORT" "$PROXY_PID"
      ;;
    tinyproxy)
      tinyproxy -d -c "$WORK/tinyproxy.conf" >>"$WORK/tinyproxy.out" 2>&1 &
      PROXY_PID=$!
      PIDS+=("$PROXY_PID")
      wait_port "$TINYPROXY_PORT" "$PROXY_PID"
      ;;
  esac
}
port_of() { [[ $1 == http-proxy ]] && echo "$OURS_PORT" || echo "$TINYPROXY_PORT"; }
stop_proxy() {  # CANDIDATE
  stop_tree "$PROXY_PID"
  local i; for i in $(seq 200); do port_open "$(port_of "$1")" || return 0; sleep 0.02; done
}

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
CANDIDATES=(http-proxy tinyproxy)
say "direct, for scale"
add direct bulk "$(bulk MB/s)"
read -r p50 _ < <(sequential)
add direct sequential "$p50"
add direct concurrent "$(concurrent)"
for round in $(seq "$ROUNDS"); do
  for i in 0 1; do
    candidate=${CANDIDATES[(i + round) % 2]}
    say "round $round: $candidate"
    start_proxy "$candidate"
    via=(-x "http://$HOST:$(port_of "$candidate")")
    add "$candidate" bulk "$(bulk MB/s "${via[@]}")"
    add "$candidate" connect "$(bulk MB/s -p "${via[@]}")"
    read -r p50 _ < <(sequential "${via[@]}")
    add "$candidate" sequential "$p50"
    add "$candidate" concurrent "$(concurrent "${via[@]}")"
    stop_proxy "$candidate"
  done
done
take_medians
records=$(grep -o 'TOVRANE-PAGE-VIEW-HTTP:' "$WORK/http-proxy.out" | wc -l)

row() {  # LABEL KEY GOAL
  local ours=${RESULT[http-proxy,$2]} theirs=${RESULT[tinyproxy,$2]} direct=${RESULT[direct,$2]:-}
  printf '%-40s %12s %12s %7s %10s   %s\n' "$1" "$ours" "$theirs" "$(ratio "$ours" "$theirs")" "${direct:--}" "$3"
}
{
  echo "tovrane3-http-proxy vs tinyproxy $(dpkg-query -W -f='${Version}' tinyproxy-bin 2>/dev/null), one run on" \
    "$(hostname) ($(nproc) CPUs), $(date -u +%FT%TZ)"
  echo "loadavg at start $LOAD_START, at end $(cut -d' ' -f1-3 /proc/loadavg); origin nginx; medians of $ROUNDS rounds"
  echo "bulk: one $BIG_MIB MiB download; sequential: p50 of $SEQ_N x 1 KiB; concurrent: $CONC_N x 1 KiB, $CONC at a"
  echo "time; every small request opens a new connection; http-proxy wrote $records page-view records"
  echo
  printf '%-40s %12s %12s %7s %10s   %s\n' "" "http-proxy" "tinyproxy" "ratio" "direct" "goal"
  row "bulk download, GET forward, MB/s" bulk ">= 2.0"
  row "bulk download, CONNECT, MB/s" connect ">= 2.0"
  row "$SEQ_N sequential requests, p50 ms" sequential "<= 1.0"
  row "$CONC-way concurrent requests, req/s" concurrent ">= 1.0"
} | tee "$WORK/results.txt"
