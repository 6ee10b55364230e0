#!/usr/bin/env bash
# The tunnel-core program over OSSH against the same program over plain SSH, to
# the same relay on loopback, in the same run: bulk download through the SOCKS
# port and the latency of small sequential requests (each a new tunnelled
# connection). Prints each figure with the ratio OSSH / SSH (goal for the bulk
# figure: at least 0.9) and the range of its rounds. It measures; it never fails
# a build.
#
#   bench/ossh_vs_ssh.sh [BUILD_DIR]      (default build/release; Release is best)
#
# Knobs: BIG_MIB=256 ROUNDS=3 SMALL_N=200. Needs nginx, python3 and curl. The two
# candidates take turns round after round; each figure is the median of its
# rounds. Every process it starts is stopped by PID at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-build/release}" && pwd)
: "${BIG_MIB:=256}" "${ROUNDS:=3}" "${SMALL_N:=200}"
SEQ_N=$SMALL_N
BENCH_NAME=ossh-bench
source bench/relay_bench_fixtures.sh
OSSH_KEYWORD=bench-keyword-$$
start_relay
start_core SSH "$(server_line)"
start_core OSSH "$(server_line --ossh-port "$OSSH_PORT" --ossh-key "$OSSH_KEYWORD")"

for round in $(seq "$ROUNDS"); do
  order=(SSH OSSH)
  ((round % 2)) || order=(OSSH SSH)
  for protocol in "${order[@]}"; do
    via=(--socks5-hostname "$HOST:${SOCKS_PORTS[$protocol]}")
    add "$protocol" bulk "$(bulk MiB/s "${via[@]}")"
    read -r p50 _ < <(sequential "${via[@]}")
    add "$protocol" small "$p50"
  done
  say "round $round done"
done
take_medians
row() {  # LABEL FIGURE
  local ssh=${RESULT[SSH,$2]} ossh=${RESULT[OSSH,$2]}
  printf '%-34s %10s %10s %8s   %s | %s\n' "$1" "$ssh" "$ossh" "$(ratio "$ossh" "$ssh")" "$(spread SSH "$2")" \
    "$(spread OSSH "$2")"
}
printf '%-34s %10s %10s %8s   %s\n' "figure (median of $ROUNDS rounds)" SSH OSSH OSSH/SSH "rounds SSH | OSSH"
row "bulk download, MiB/s ($BIG_MIB MiB)" bulk
row "small request, ms (median of $SMALL_N)" small
