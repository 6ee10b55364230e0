#!/usr/bin/env bash
# The tunnel-core program's SOCKS port against OpenSSH's "ssh -D" on the same
# sshd, on loopback: bulk download, sequential small requests, concurrent small
# requests and start-up to the first proxied 200. Prints each figure beside
# ssh -D's (its default cipher, and aes128-gcm) with the ratio. It measures; it
# never fails a build.
#
#   sudo bench/tunnel_vs_ssh.sh
#
# Needs root (sshd, a test user, apt-get for nginx when missing). Knobs:
#   BIG_MIB=256 ROUNDS=3 SEQ_N=200 CONC=50 CONC_N=2000 STARTUP_RUNS=5
# The candidates take turns, in a rotating order, round after round, so that a
# drift of the machine's load does not favour one; each figure is the median of
# its rounds.
#   ORIGIN_PORT=18180 SSHD_PORT=12322 SOCKS_PORT=11180
#   TOV_BUILD_DIR=build/bench (configured as Release when missing)  NO_INSTALL=1
# Every process it starts is recorded by PID and stopped by PID at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
: "${BIG_MIB:=256}" "${ROUNDS:=3}" "${SEQ_N:=200}" "${CONC:=50}" "${CONC_N:=2000}" "${STARTUP_RUNS:=5}"
: "${ORIGIN_PORT:=18180}" "${SSHD_PORT:=12322}" "${SOCKS_PORT:=11180}"
: "${TOV_BUILD_DIR:=build/bench}" "${NO_INSTALL:=}"
source bench/tunnel_bench_fixtures.sh
via=(--socks5-hostname "$HOST:$SOCKS_PORT")

bulk() {  # MB/s (10^6 bytes/s) of one download, or NA
  local line code size speed
  line=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "${via[@]}" "$URL_BIG") || true
  read -r code size speed <<<"$line"
  if [[ $code == 200 && $size == "$BIG_BYTES" ]]; then
    awk -v s="$speed" 'BEGIN {printf "%.1f", s / 1e6}'
  else
    say "a bulk download failed: $line"
    echo NA
  fi
}
sequential() {  # "p50 mean" ms of SEQ_N requests, one after the other, each on a new connection
  curl -s -H 'Connection: close' -o /dev/null -w '%{http_code} %{time_total}\n' "${via[@]}" "$URL_SMALL?n=[1-$SEQ_N]" |
    awk '$1 == 200 {print $2 * 1000}' >"$WORK/sequential.ms"
  echo "$(median <"$WORK/sequential.ms") $(awk '{t += $1} END {print NR ? t / NR : "NA"}' "$WORK/sequential.ms")"
}
concurrent() {  # requests per second, CONC_N requests CONC at a time, each on a new connection
  local started ended ok
  started=$(date +%s%N)
  ok=$(curl -s --parallel --parallel-immediate --parallel-max "$CONC" -H 'Connection: close' -o /dev/null \
    -w '%{http_code}\n' "${via[@]}" "$URL_SMALL?n=[1-$CONC_N]" 2>/dev/null | grep -c '^200$' || true)
  ended=$(date +%s%N)
  ((ok == CONC_N)) || say "only $ok of $CONC_N concurrent requests got a 200"
  awk -v n="$ok" -v ns=$((ended - started)) 'BEGIN {printf "%.0f", n / (ns / 1e9)}'
}

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
CANDIDATES=(tunnel-core ssh-default ssh-aes)
declare -A SAMPLES
add() { SAMPLES[$1,$2]+="$3 "; }
for round in $(seq "$ROUNDS"); do
  for i in 0 1 2; do
    candidate=${CANDIDATES[(i + round) % 3]}
    say "round $round: $candidate"
    start_proxy "$candidate"
    add "$candidate" startup "$READY_MS"
    add "$candidate" bulk "$(bulk)"
    read -r p50 mean < <(sequential)
    add "$candidate" sequential "$p50"
    add "$candidate" sequential_mean "$mean"
    add "$candidate" concurrent "$(concurrent)"
    stop_proxy
  done
done
for run in $(seq $((STARTUP_RUNS - ROUNDS))); do
  for i in 0 1 2; do
    candidate=${CANDIDATES[(i + run) % 3]}
    start_proxy "$candidate"
    add "$candidate" startup "$READY_MS"
    stop_proxy
  done
done
declare -A RESULT
for key in "${!SAMPLES[@]}"; do
  RESULT[$key]=$(tr ' ' '\n' <<<"${SAMPLES[$key]}" | grep -v -e '^$' -e NA | median)
done
cipher_ours=$(grep -o 'SSH session established with [^"]*' "$WORK/tunnel-core.log" | head -1 | sed 's/.*(\(.*\))/\1/')

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "NA" || b == "NA" || b == 0) print "NA"; else printf "%.2f", a / b}'; }
row() {  # LABEL KEY GOAL
  local ours=${RESULT[tunnel-core,$2]} default=${RESULT[ssh-default,$2]} aes=${RESULT[ssh-aes,$2]}
  printf '%-40s %12s %14s %7s %16s %7s   %s\n' "$1" "$ours" "$default" "$(ratio "$ours" "$default")" \
    "$aes" "$(ratio "$ours" "$aes")" "$3"
}
{
  echo "tunnel-core vs ssh -D, one run on $(hostname) ($(nproc) CPUs, AES instructions:" \
    "$(grep -qw aes /proc/cpuinfo && echo yes || echo no)), $(date -u +%FT%TZ)"
  echo "$(ssh -V 2>&1) (default cipher $(ssh -G -F /dev/null x 2>/dev/null | awk '$1 == "ciphers" {split($2, c, ","); print c[1]}'));" \
    "tunnel-core cipher: ${cipher_ours:-?}; loadavg at start $LOAD_START, at end $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "medians of $ROUNDS rounds; bulk: one $BIG_MIB MiB download; sequential: p50 of $SEQ_N x 1 KiB; concurrent:"
  echo "$CONC_N x 1 KiB, $CONC at a time; start-up: median of $STARTUP_RUNS, exec to first proxied 200 (ssh -D logs"
  echo "in through sshpass); every small request opens a new connection"
  echo
  printf '%-40s %12s %14s %7s %16s %7s   %s\n' "" "tunnel-core" "ssh -D default" "ratio" "ssh -D aes-gcm" "ratio" "goal"
  row "bulk download, MB/s" bulk ">= 1.0 (1.2 vs default)"
  row "$SEQ_N sequential requests, p50 ms" sequential "<= 1.0"
  row "$SEQ_N sequential requests, mean ms" sequential_mean ""
  row "$CONC-way concurrent requests, req/s" concurrent ">= 1.0 (1.2 vs default)"
  row "start to first proxied 200, ms" startup "<= 1.0"
} | tee "$WORK/results.txt"
