#!/usr/bin/env bash
# The tunnel-core program's memory under load, beside OpenSSH's "ssh -D" on the
# same sshd, on loopback. Prints, for each: the PSS at idle; the peak PSS while
# SLOW parallel downloads are read slowly (curl --limit-rate) through the SOCKS
# port; the PSS a few seconds after they have ended; and with HELD proxied
# connections open at once (each has fetched a small file and stays open), the
# PSS, whether any failed, and the PSS per open connection (KiB, over the PSS
# just before). It measures; it never fails a build.
#
#   sudo bench/tunnel_memory.sh
#
# Needs root (sshd, a test user, apt-get for nginx when missing). Knobs:
#   SLOW=8 RATE=20M BIG_MIB=256 HELD=1000 SETTLE_S=3 CANDIDATES="tunnel-core ssh-default"
#   ORIGIN_PORT=18180 SSHD_PORT=12322 SOCKS_PORT=11180
#   TOV_BUILD_DIR=build/bench (configured as Release when missing)  NO_INSTALL=1
# PSS is summed over the candidate's process tree (ssh -D runs under sshpass).
set -euo pipefail
cd "$(dirname "$0")/.."
: "${SLOW:=8}" "${RATE:=20M}" "${BIG_MIB:=256}" "${HELD:=1000}" "${SETTLE_S:=3}"
: "${CANDIDATES:=tunnel-core ssh-default}"
: "${ORIGIN_PORT:=18180}" "${SSHD_PORT:=12322}" "${SOCKS_PORT:=11180}"
: "${TOV_BUILD_DIR:=build/bench}" "${NO_INSTALL:=}"
GOAL_PEAK_MB=64
HELD_PROBE="$PWD/bench/held_connections.py"
source bench/tunnel_bench_fixtures.sh

pss_kb() {  # PID: the PSS of the process and its descendants, in KiB
  local pid total=0 kb
  for pid in "$1" $(children "$1"); do
    kb=$(awk '$1 == "Pss:" {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null) || kb=0
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}
mb() { awk -v kb="$1" 'BEGIN {printf "%.1f", kb / 1024}'; }

# Runs SLOW rate-limited downloads at once; prints the peak PSS (KiB) seen while
# they run and how many finished whole.
slow_downloads() {
  local pids=() i peak=0 now whole=0 pid
  for i in $(seq "$SLOW"); do
    curl -s --limit-rate "$RATE" -o /dev/null -w '%{http_code} %{size_download}\n' \
      --socks5-hostname "$HOST:$SOCKS_PORT" "$URL_BIG" >"$WORK/slow.$i" 2>&1 &
    pids+=($!)
  done
  while :; do
    now=$(pss_kb "$PROXY_PID")
    ((now > peak)) && peak=$now
    running=0
    for pid in "${pids[@]}"; do alive "$pid" && running=1; done
    ((running)) || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  for i in $(seq "$SLOW"); do [[ $(cat "$WORK/slow.$i") == "200 $BIG_BYTES" ]] && whole=$((whole + 1)); done
  echo "$peak $whole"
}

# Holds HELD connections; prints the PSS (KiB) with all of them open and the
# probe's line.
held_connections() {
  local probe_pid line="" i kb
  : >"$WORK/held.out"
  python3 "$HELD_PROBE" --socks-port "$SOCKS_PORT" --origin-port "$ORIGIN_PORT" --count "$HELD" \
    --hold "$SETTLE_S" >"$WORK/held.out" 2>&1 &
  probe_pid=$!
  for i in $(seq 600); do
    line=$(head -1 "$WORK/held.out")
    [[ -n $line ]] && break
    alive "$probe_pid" || break
    sleep 0.1
  done
  sleep 1
  kb=$(pss_kb "$PROXY_PID")
  wait "$probe_pid" || true
  echo "$kb ${line:-held=0 failed=$HELD}"
}

declare -A R
for candidate in $CANDIDATES; do
  say "$candidate: idle"
  start_proxy "$candidate"
  sleep 1
  R[$candidate,idle]=$(pss_kb "$PROXY_PID")
  say "$candidate: $SLOW downloads of $BIG_MIB MiB at $RATE/s each"
  read -r R[$candidate,peak] R[$candidate,whole] < <(slow_downloads)
  sleep "$SETTLE_S"
  R[$candidate,after]=$(pss_kb "$PROXY_PID")
  say "$candidate: $HELD connections held at once"
  read -r R[$candidate,held] R[$candidate,heldline] < <(held_connections)
  R[$candidate,held_ok]=$(sed -n 's/.*held=\([0-9]*\).*/\1/p' <<<"${R[$candidate,heldline]}")
  R[$candidate,held_failed]=$(sed -n 's/.*failed=\([0-9]*\).*/\1/p' <<<"${R[$candidate,heldline]}")
  stop_proxy
done

{
  echo "tunnel memory, one run on $(hostname) ($(nproc) CPUs), $(date -u +%FT%TZ); PSS of the process tree, MB (2^20)"
  echo "slow: $SLOW parallel downloads of $BIG_MIB MiB, each read at $RATE/s; after: ${SETTLE_S}s after they ended;"
  echo "held: $HELD proxied connections open at once, each after one small request; per connection: (held - after) / $HELD"
  echo
  printf '%-16s %8s %10s %8s %8s %10s %8s %13s\n' "" idle "slow peak" whole after held failed "per conn KiB"
  for candidate in $CANDIDATES; do
    per=$(awk -v h="${R[$candidate,held]}" -v a="${R[$candidate,after]}" -v n="$HELD" 'BEGIN {printf "%.1f", (h - a) / n}')
    printf '%-16s %8s %10s %8s %8s %10s %8s %13s\n' "$candidate" "$(mb "${R[$candidate,idle]}")" \
      "$(mb "${R[$candidate,peak]}")" "${R[$candidate,whole]}/$SLOW" "$(mb "${R[$candidate,after]}")" \
      "$(mb "${R[$candidate,held]}")" "${R[$candidate,held_failed]:-?}" "$per"
  done
  echo
  echo "goal for tunnel-core: slow peak < $GOAL_PEAK_MB MB, after near idle, held with 0 failed"
} | tee "$WORK/results.txt"
