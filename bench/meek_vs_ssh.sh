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
BUILD=$(cd "${1:-build/release}" && pwd)
: "${BIG_MIB:=64}" "${SMALL_N:=40}"
SEQ_N=$SMALL_N
BENCH_NAME=meek-bench
source bench/relay_bench_fixtures.sh
MEEK_KEYWORD=bench-keyword
start_relay

mkdir -p "$WORK/front"
front_port=$(free_port)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=cdn.test" \
  -addext "subjectAltName=DNS:cdn.test" -keyout "$WORK/front/key.pem" -out "$WORK/front/cert.pem" 2> /dev/null
cat > "$WORK/front/nginx.conf" << CONF
worker_processes 1;
pid $WORK/front/nginx.pid;
error_log $WORK/front/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $WORK/front/body;
  proxy_temp_path $WORK/front/proxy;
  fastcgi_temp_path $WORK/front/fastcgi;
  uwsgi_temp_path $WORK/front/uwsgi;
  scgi_temp_path $WORK/front/scgi;
  client_body_buffer_size 1m;
  client_max_body_size 2m;
  upstream origin { server $HOST:$MEEK_PORT; keepalive 8; }
  server {
    listen $HOST:$front_port ssl;
    server_name meek-origin.test;
    ssl_certificate $WORK/front/cert.pem;
    ssl_certificate_key $WORK/front/key.pem;
    location / { proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection ""; proxy_buffering off; }
  }
}
CONF
nginx -p "$WORK/front" -c "$WORK/front/nginx.conf" -e "$WORK/front/error.log" -g "daemon off;" > "$WORK/front/nginx.out" 2>&1 &
PIDS+=($!)

line() {  # CAPABILITY
  server_line --meek-port "$MEEK_PORT" --meek-public-key-file "$IDENTITY/meek_cookie_public_key.b64" \
    --meek-obfuscated-key "$MEEK_KEYWORD" --meek-fronting-domain cdn.test --meek-fronting-host meek-origin.test \
    --meek-fronting-addresses "$HOST:$front_port" --capabilities "$1,handshake"
}
measure() {  # PROTOCOL -> "mbps fresh_ms kept_ms"
  local via=(--socks5-hostname "$HOST:${SOCKS_PORTS[$1]}") fresh
  read -r fresh _ < <(sequential "${via[@]}")
  echo "$(bulk Mbit/s "${via[@]}") $fresh $(kept_alive "${via[@]}")"
}

declare -A figures
for candidate in SSH UNFRONTED-MEEK FRONTED-MEEK; do
  SSL_CERT_FILE="$WORK/front/cert.pem" start_core "$candidate" "$(line "$candidate")"
  figures[$candidate]=$(measure "$candidate")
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
