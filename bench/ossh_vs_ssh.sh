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
# Knobs: BIG_MIB=256 ROUNDS=3 SMALL_N=200. Needs python3 and curl; serves the
# files with nginx when installed. The two
# candidates take turns round after round; each figure is the median of its
# rounds. Every process it starts is stopped by PID at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
: "${BIG_MIB:=256}" "${ROUNDS:=3}" "${SMALL_N:=200}"
identity=$build/relay/certificate
work=$(mktemp -d /tmp/ossh-bench.XXXXXX)
chmod 0755 "$work"   # nginx workers read the files as nobody
say() { printf '[ossh-bench %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

PIDS=()
stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2> /dev/null || return 0
  for i in $(seq 30); do kill -0 "$pid" 2> /dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2> /dev/null || true
}
cleanup() {
  local i
  trap - EXIT INT TERM
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${PIDS[i]}"; done
  rm -f "$work/www/big.bin"
  say "logs kept in $work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
wait_for() { local i; for i in $(seq 200); do "$@" && return 0; sleep 0.1; done; return 1; }
median() { sort -g | awk '{v[NR]=$1} END {if (!NR) {print "NA"; exit} print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

mkdir -p "$work/www"
head -c $((BIG_MIB * 1024 * 1024)) /dev/zero > "$work/www/big.bin"
head -c 1024 /dev/urandom > "$work/www/small.bin"
origin_port=$(free_port) web_port=$(free_port) ssh_port=$(free_port) ossh_port=$(free_port)
keyword=bench-keyword-$$
# nginx where it is installed: Python's server writes its head and body apart,
# and Nagle's wait on the second write would swamp the small-request figure.
if command -v nginx > /dev/null; then
  cat > "$work/nginx.conf" << CONF
daemon off; worker_processes 1; pid $work/nginx.pid; error_log $work/origin.out;
events {}
http { access_log off; server { listen 127.0.0.1:$origin_port; root $work/www; } }
CONF
  nginx -c "$work/nginx.conf" -p "$work" > "$work/origin.out" 2>&1 &
else
  python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$origin_port" > "$work/origin.out" 2>&1 &
fi
PIDS+=($!)
cat > "$work/relay.json" << JSON
{"listen_address": "127.0.0.1", "web_server_port": $web_port,
 "certificate_file": "$identity/relay_certificate.pem", "private_key_file": "$identity/relay_private_key.pem",
 "request_log_file": "$work/requests.log", "records_file": "$work/records.jsonl",
 "web_server_secret": "bench-secret",
 "ssh": {"port": $ssh_port, "host_key_file": "$identity/ssh_host_ed25519_key", "username": "bench",
         "password": "bench-password", "obfuscated": {"port": $ossh_port, "keyword": "$keyword"}},
 "handshake": {"homepages": []}}
JSON
"$build/relay/tovrane3-relay" --config "$work/relay.json" > "$work/relay.out" 2>&1 &
PIDS+=($!)
wait_for grep -q "listening on" "$work/relay.out"

(umask 077; printf 'web-secret=%s\nssh-password=%s\n' bench-secret bench-password > "$work/secrets")
line() {
  "$build/tools/tovrane3-server-list" print-server --address 127.0.0.1 --web-port "$web_port" \
    --web-certificate-file "$identity/relay_certificate.b64" --ssh-port "$ssh_port" \
    --ssh-username bench --secrets-file "$work/secrets" --ssh-host-key-file "$identity/ssh_host_key.b64" "$@"
}
# One tunnel-core per protocol, kept for the whole run; SOCKS port in socks_PROTOCOL.
start_core() {  # PROTOCOL LINE
  local run=$work/$1
  mkdir -p "$run"
  echo "$2" > "$run/servers"
  printf '{"DataStoreDirectory": "%s", "DisableApi": true, "DisableRemoteServerListFetcher": true, "LocalHttpProxyPort": 0, "LocalSocksProxyPort": 0}' \
    "$run/datastore" > "$run/config.json"
  "$build/helpers/tunnel-core/tovrane3-tunnel-core" --config "$run/config.json" --serverList "$run/servers" \
    > "$run/core.out" 2>&1 &
  PIDS+=($!)
  wait_for grep -q '"data":{"count":1,"serverAddress":' "$run/core.out" || { cat "$run/core.out"; exit 1; }
  grep -q "\"protocol\":\"$1\"" "$run/core.out" || { say "$1: another protocol was used"; exit 1; }
  printf -v "socks_$1" '%s' "$(grep -o '"port":[0-9]*},"noticeType":"ListeningSocksProxyPort"' "$run/core.out" |
    grep -o '[0-9]*' | head -1)"
}
start_core SSH "$(line)"
start_core OSSH "$(line --ossh-port "$ossh_port" --ossh-key "$keyword")"

bulk() {  # SOCKS_PORT: MB/s
  curl -s --socks5-hostname "127.0.0.1:$1" -o /dev/null -w '%{speed_download}\n' \
    "http://127.0.0.1:$origin_port/big.bin" | awk '{printf "%.1f\n", $1 / 1048576}'
}
small() {  # SOCKS_PORT: median milliseconds of SMALL_N sequential requests
  local urls=() i
  for i in $(seq "$SMALL_N"); do urls+=("http://127.0.0.1:$origin_port/small.bin" -o /dev/null); done
  curl -s --socks5-hostname "127.0.0.1:$1" -w '%{time_total}\n' "${urls[@]}" | awk '{print $1 * 1000}' | median
}
for protocol in SSH OSSH; do : > "$work/bulk.$protocol"; : > "$work/small.$protocol"; done
for round in $(seq "$ROUNDS"); do
  order=(SSH OSSH)
  ((round % 2)) || order=(OSSH SSH)
  for protocol in "${order[@]}"; do
    port_var=socks_$protocol
    bulk "${!port_var}" >> "$work/bulk.$protocol"
    small "${!port_var}" >> "$work/small.$protocol"
  done
  say "round $round done"
done
ssh_bulk=$(median < "$work/bulk.SSH") ossh_bulk=$(median < "$work/bulk.OSSH")
ssh_small=$(median < "$work/small.SSH") ossh_small=$(median < "$work/small.OSSH")
# The spread of the rounds beside each median: on a shared machine it tells a
# change from the noise.
spread() { sort -g "$1" | awk 'NR == 1 {low = $1} {high = $1} END {printf "%s-%s", low, high}'; }
printf '%-34s %10s %10s %8s   %s\n' "figure (median of $ROUNDS rounds)" SSH OSSH OSSH/SSH "rounds SSH | OSSH"
printf '%-34s %10s %10s %8.2f   %s | %s\n' "bulk download, MiB/s ($BIG_MIB MiB)" "$ssh_bulk" "$ossh_bulk" \
  "$(awk -v a="$ossh_bulk" -v b="$ssh_bulk" 'BEGIN {print a / b}')" "$(spread "$work/bulk.SSH")" "$(spread "$work/bulk.OSSH")"
printf '%-34s %10s %10s %8.2f   %s | %s\n' "small request, ms (median of $SMALL_N)" "$ssh_small" "$ossh_small" \
  "$(awk -v a="$ossh_small" -v b="$ssh_small" 'BEGIN {print a / b}')" "$(spread "$work/small.SSH")" \
  "$(spread "$work/small.OSSH")"
