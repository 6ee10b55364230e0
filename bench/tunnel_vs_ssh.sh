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
source bench/proxy_figures.sh
via=(--socks5-hostname "$HOST:$SOCKS_PORT")

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
CANDIDATES=(tunnel-core ssh-default ssh-aes)
for round in $(seq "$ROUNDS"); do
  for i in 0 1 2; do
    candidate=${CANDIDATES[(i + round) % 3]}
    say "round $round: $candidate"
    start_proxy "$candidate"
    add "$candidate" startup "$READY_MS"
    add "$candidate" bulk "$(bulk MB/s "${via[@]}")"
    read -r p50 mean < <(sequential "${via[@]}")
    add "$candidate" sequential "$p50"
    add "$candidate" sequential_mean "$mean"
    add "$candidate" concurrent "$(concurrent "${via[@]}")"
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
take_medians
cipher_ours=$(grep -o 'SSH session established with [^"]*' "$WORK/tunnel-core.log" | head -1 | sed 's/.*(\(.*\))/\1/')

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
