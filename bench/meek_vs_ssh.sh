#!/usr/bin/env bash
# The HTTP-carried tunnel (meek) against plain SSH, same relay, same run, on
# loopback: bulk download through the tunnel-core's SOCKS port, and small
# requests (each on a channel of its own, and on one kept-alive channel). The
# candidates are the tunnel-core over SSH, over UNFRONTED-MEEK, and over
# FRONTED-MEEK through a local nginx front with its own certificate. Prints each
# figure with its ratio to SSH's. It measures; it never fails a build.
#
#   bench/meek_vs_ssh.sh [BUILD_DIR]     (default build/release)
#
# Knobs: BIG_MIB=64 SMALL_N=40. Every process it starts is stopped by PID.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
: "${BIG_MIB:=64}" "${SMALL_N:=40}"
work=$(mktemp -d /tmp/meek-bench.XXXXXX)
identity=$build/relay/certificate
say() { printf '[meek-bench %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -f "$work/www/big.bin"
  say "logs kept in $work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_file() { local i; for i in $(seq 200); do [[ -s $1 ]] && return 0; sleep 0.1; done; return 1; }

mkdir -p "$work/www" "$work/front"
head -c $((BIG_MIB * 1024 * 1024)) /dev/urandom > "$work/www/big.bin"
head -c 2048 /dev/urandom > "$work/www/small.bin"
origin_port=$(free_port) front_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$origin_port" > "$work/origin.out" 2>&1 &
PIDS+=($!)
cat > "$work/relay.json" << JSON
{"listen_address": "127.0.0.1", "web_server_port": 0, "port_file": "$work/web.port",
 "certificate_file": "$identity/relay_certificate.pem", "private_key_file": "$identity/relay_private_key.pem",
 "request_log_file": "$work/requests.log", "records_file": "$work/records.jsonl", "web_server_secret": "bench",
 "ssh": {"port": 0, "port_file": "$work/ssh.port", "host_key_file": "$identity/ssh_host_ed25519_key",
         "username": "bench", "password": "bench-password"},
 "meek": {"port": 0, "port_file": "$work/meek.port", "cookie_private_key_file": "$identity/meek_cookie_private_key.b64",
          "obfuscated_key": "bench-keyword"},
 "handshake": {"homepages": []}}
JSON
"$build/relay/tovrane3-relay" --config "$work/relay.json" > "$work/relay.out" 2>&1 &
PIDS+=($!)
wait_file "$work/web.port"
ssh_port=$(cat "$work/ssh.port") meek_port=$(cat "$work/meek.port") web_port=$(cat "$work/web.port")

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=cdn.test" \
  -addext "subjectAltName=DNS:cdn.test" -keyout "$work/front/key.pem" -out "$work/front/cert.pem" 2> /dev/null
cat > "$work/front/nginx.conf" << CONF
worker_processes 1;
pid $work/front/nginx.pid;
error_log $work/front/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/front/body;
  proxy_temp_path $work/front/proxy;
  fastcgi_temp_path $work/front/fastcgi;
  uwsgi_temp_path $work/front/uwsgi;
  scgi_temp_path $work/front/scgi;
  client_body_buffer_size 1m;
  client_max_body_size 2m;
  upstream origin { server 127.0.0.1:$meek_port; keepalive 8; }
  server {
    listen 127.0.0.1:$front_port ssl;
    server_name meek-origin.test;
    ssl_certificate $work/front/cert.pem;
    ssl_certificate_key $work/front/key.pem;
    location / { proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection ""; proxy_buffering off; }
  }
}
CONF
nginx -p "$work/front" -c "$work/front/nginx.conf" -e "$work/front/error.log" -g "daemon off;" > "$work/front/nginx.out" 2>&1 &
PIDS+=($!)

(umask 077; printf 'web-secret=%s\nssh-password=%s\n' bench bench-password > "$work/secrets")
line() {  # CAPABILITIES
  "$build/tools/tovrane3-server-list" print-server --address 127.0.0.1 --web-port "$web_port" \
    --web-certificate-file "$identity/relay_certificate.b64" --ssh-port "$ssh_port" --ssh-username bench \
    --secrets-file "$work/secrets" --ssh-host-key-file "$identity/ssh_host_key.b64" --meek-port "$meek_port" \
    --meek-public-key-file "$identity/meek_cookie_public_key.b64" --meek-obfuscated-key bench-keyword \
    --meek-fronting-domain cdn.test --meek-fronting-host meek-origin.test \
    --meek-fronting-addresses "127.0.0.1:$front_port" --capabilities "$1"
}
start_core() {  # NAME CAPABILITY; sets socks
  local run=$work/$1
  mkdir -p "$run"
  line "$2,handshake" > "$run/servers"
  cat > "$run/config.json" << JSON
{"ClientPlatform": "Linux", "ClientVersion": "1", "PropagationChannelId": "0011223344556677",
 "SponsorId": "8899AABBCCDDEEFF", "DataStoreDirectory": "$run/datastore", "DisableApi": true,
 "DisableRemoteServerListFetcher": true, "LocalHttpProxyPort": 0, "LocalSocksProxyPort": 0}
JSON
  SSL_CERT_FILE="$work/front/cert.pem" "$build/helpers/tunnel-core/tovrane3-tunnel-core" \
    --config "$run/config.json" --serverList "$run/servers" > "$run/core.out" 2>&1 &
  PIDS+=($!)
  local i
  for i in $(seq 300); do grep -q '"data":{"count":1,"serverAddress":' "$run/core.out" && break; sleep 0.1; done
  socks=$(grep -o '"port":[0-9]*},"noticeType":"ListeningSocksProxyPort"' "$run/core.out" | grep -o '[0-9]*' | head -1)
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
measure() {  # NAME -> "mbps fresh_ms kept_ms"
  local proxy=(--socks5-hostname "127.0.0.1:$socks") bulk fresh kept
  bulk=$(curl -s -o /dev/null -w '%{speed_download}' "${proxy[@]}" "http://127.0.0.1:$origin_port/big.bin")
  fresh=$(for _ in $(seq "$SMALL_N"); do
    curl -s -o /dev/null -w '%{time_total}\n' "${proxy[@]}" "http://127.0.0.1:$origin_port/small.bin"; done | median)
  local urls=()
  for _ in $(seq "$SMALL_N"); do urls+=(-o /dev/null "http://127.0.0.1:$origin_port/small.bin"); done
  # The first request opens the channel; the others ride on it.
  kept=$(curl -s -w '%{time_total}\n' "${proxy[@]}" "${urls[@]}" | tail -n +2 | median)
  awk -v b="$bulk" -v f="$fresh" -v k="$kept" 'BEGIN {printf "%.1f %.2f %.2f\n", b * 8 / 1e6, f * 1000, k * 1000}'
}

declare -A figures
for candidate in SSH UNFRONTED-MEEK FRONTED-MEEK; do
  start_core "$candidate" "$candidate"
  [[ -n $socks ]] || { say "$candidate: no tunnel"; cat "$work/$candidate/core.out" >&2; exit 1; }
  figures[$candidate]=$(measure)
  say "$candidate: ${figures[$candidate]}"
done
read -r ssh_bulk ssh_fresh ssh_kept <<< "${figures[SSH]}"
printf '%-16s %14s %8s %22s %8s %22s %8s\n' candidate "bulk Mbit/s" ratio "small, new channel ms" ratio \
  "small, kept-alive ms" ratio
for candidate in SSH UNFRONTED-MEEK FRONTED-MEEK; do
  read -r bulk fresh kept <<< "${figures[$candidate]}"
  awk -v c="$candidate" -v b="$bulk" -v f="$fresh" -v k="$kept" -v sb="$ssh_bulk" -v sf="$ssh_fresh" -v sk="$ssh_kept" \
    'BEGIN {printf "%-16s %14.1f %8.2f %22.2f %8.2f %22.2f %8.2f\n", c, b, b / sb, f, f / sf, k, k / sk}'
done
