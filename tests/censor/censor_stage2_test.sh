#!/usr/bin/env bash
# The censor's second stage, end to end with the real relay, tunnel-core and a
# front: the client, a censor router, the relay and the front each in a network
# namespace of their own. The client reaches the relay and the front only
# through the router; the front reaches the relay on a link of its own, as a
# CDN reaches its origin. The censor (nftables in the router) blocks the
# relay's address altogether; tcpdump records the censor's link to the client.
# The front is nginx with a certificate made here for its domain, which the
# tunnel-core trusts through SSL_CERT_FILE. Cases:
#   every protocol but the fronted one   no tunnel
#   FRONTED-MEEK alone                   the tunnel comes up and carries a
#                                        download; the capture holds no packet
#                                        to the relay, no "SSH-" and no server
#                                        name but the front's
#   every protocol, raced                the fronted one wins; no TLS server
#                                        name in the capture names the relay
#
#   tests/censor/censor_stage2_test.sh BUILD_DIR
#
# Needs root; exits 77 (skipped) without it or without ip, nft, tcpdump, curl,
# nginx, openssl, python3. Everything it makes (namespaces, their links,
# processes) is removed at the end, also on failure; the logs stay in a folder
# it names.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIPPED: $*"; exit 77; }
[[ $(id -u) == 0 ]] || skip "the censor test needs root (network namespaces, nftables)"
for tool in ip nft tcpdump curl nginx openssl python3; do
  command -v "$tool" > /dev/null || skip "$tool is not installed (scripts/install-deps test)"
done

tag=f$$
ns_client=$tag-client ns_router=$tag-router ns_relay=$tag-relay ns_front=$tag-front
client_ip=10.78.1.2 router_client_ip=10.78.1.1
router_relay_ip=10.78.2.1 relay_ip=10.78.2.2
router_front_ip=10.78.3.1 front_ip=10.78.3.2
front_origin_ip=10.78.4.1 relay_origin_ip=10.78.4.2
web_port=8443 ssh_port=2222 ossh_port=4443 meek_port=8080 origin_port=8081
front_domain=cdn.test front_host=relay-origin.test
keyword=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
meek_keyword=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
password=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
identity=$build/relay/certificate
work=$(mktemp -d /tmp/censor-stage2.XXXXXX)
source "$here/namespaces.sh"
source "$here/relay_and_core.sh"

# ---- the network: client -- router -- {relay, front}, front -- relay
for ns in "$ns_client" "$ns_router" "$ns_relay" "$ns_front"; do
  ip netns add "$ns"
  NAMESPACES+=("$ns")
  in_ns "$ns" ip link set lo up
done
link "$ns_client" "$tag-c" "$client_ip" "$ns_router" "$tag-rc" "$router_client_ip"
link "$ns_relay" "$tag-s" "$relay_ip" "$ns_router" "$tag-rs" "$router_relay_ip"
link "$ns_front" "$tag-f" "$front_ip" "$ns_router" "$tag-rf" "$router_front_ip"
link "$ns_front" "$tag-fo" "$front_origin_ip" "$ns_relay" "$tag-so" "$relay_origin_ip"
in_ns "$ns_client" ip route add default via "$router_client_ip"
in_ns "$ns_relay" ip route add default via "$router_relay_ip"
in_ns "$ns_front" ip route add default via "$router_front_ip"
in_ns "$ns_router" sysctl -q -w net.ipv4.ip_forward=1

# The second stage: nothing to or from the relay's address crosses the router.
in_ns "$ns_router" nft -f - << RULES
table ip censor {
  chain forward {
    type filter hook forward priority filter; policy accept;
    ip daddr $relay_ip drop
    ip saddr $relay_ip drop
  }
}
RULES

# ---- the relay (on every address of its namespace) and its origin
mkdir -p "$work/front"
meek_member=$(printf '\n  "meek": {"port": %s, "port_file": "%s", "cookie_private_key_file": "%s", "obfuscated_key": "%s"},' \
  "$meek_port" "$work/relay/meek.port" "$identity/meek_cookie_private_key.b64" "$meek_keyword")
start_relay 0.0.0.0 "$meek_member"
wait_for 20 test -s "$work/relay/meek.port" || { cat "$work/relay/relay.out"; exit 1; }

# ---- the front: its own certificate for its domain; the fronting host is
# passed on to the relay's meek port, any other host gets the front's own page.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$front_domain" \
  -addext "subjectAltName=DNS:$front_domain" -keyout "$work/front/key.pem" -out "$work/front/cert.pem" 2> /dev/null
cat > "$work/front/nginx.conf" << CONF
user root root;
worker_processes 1;
pid $work/front/nginx.pid;
error_log $work/front/error.log info;
events { worker_connections 256; }
http {
  access_log $work/front/access.log;
  client_body_temp_path $work/front/body;
  proxy_temp_path $work/front/proxy;
  fastcgi_temp_path $work/front/fastcgi;
  uwsgi_temp_path $work/front/uwsgi;
  scgi_temp_path $work/front/scgi;
  client_body_buffer_size 1m;
  client_max_body_size 2m;
  ssl_certificate $work/front/cert.pem;
  ssl_certificate_key $work/front/key.pem;
  upstream origin { server $relay_origin_ip:$meek_port; keepalive 8; }
  server {
    listen $front_ip:443 ssl default_server;
    server_name $front_domain;
    location / { return 200 "front page\n"; }
  }
  server {
    listen $front_ip:443 ssl;
    server_name $front_host;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CONF
start_in "$ns_front" "$work/front/nginx.out" nginx -p "$work/front" -c "$work/front/nginx.conf" -e "$work/front/error.log" \
  -g "daemon off;"
wait_for 20 in_ns "$ns_client" curl -s -o /dev/null --cacert "$work/front/cert.pem" \
  --resolve "$front_domain:443:$front_ip" "https://$front_domain/" || { cat "$work/front/error.log"; exit 1; }

(umask 077; printf 'web-secret=%s\nssh-password=%s\n' censor-test-secret "$password" > "$work/secrets")
server_line() {  # options of print-server beyond the common ones
  "$build/tools/tovrane3-server-list" print-server --address "$relay_ip" --web-port "$web_port" \
    --web-certificate-file "$identity/relay_certificate.b64" \
    --ssh-port "$ssh_port" --ssh-username tunnel --secrets-file "$work/secrets" \
    --ssh-host-key-file "$identity/ssh_host_key.b64" --ossh-port "$ossh_port" --ossh-key "$keyword" \
    --meek-port "$meek_port" --meek-public-key-file "$identity/meek_cookie_public_key.b64" \
    --meek-obfuscated-key "$meek_keyword" --meek-fronting-domain "$front_domain" \
    --meek-fronting-host "$front_host" --meek-fronting-addresses "$front_ip" "$@"
}

passed=0 failed=0

core_establish_seconds=12
# The fronting server's certificate is the test's own.
core_prefix=(env SSL_CERT_FILE="$work/front/cert.pem")
# Ends the run and reads what its capture shows.
finish_run() {
  end_core
  python3 "$here/capture_summary.py" "$run/link.pcap" > "$run/capture.txt"
}
download() {
  local socks
  socks=$(grep -o '"port":[0-9]*},"noticeType":"ListeningSocksProxyPort"' "$run/core.out" | grep -o '[0-9]*' | head -1)
  [[ -n $socks ]] && in_ns "$ns_client" curl -s --max-time 60 --socks5-hostname "127.0.0.1:$socks" \
    -o "$run/file.bin" "http://127.0.0.1:$origin_port/file.bin" || true
}
relay_named() { grep -q "^sni .*$relay_ip" "$run/capture.txt"; }
relay_reached() { grep -qx "dst $relay_ip" "$run/capture.txt"; }
only_front_named() { [[ $(grep '^sni ' "$run/capture.txt") == "sni $front_domain" ]]; }

case_unfronted() {
  run_core unfronted "$(server_line --capabilities OSSH,UNFRONTED-MEEK-HTTPS,UNFRONTED-MEEK,SSH,handshake)"
  wait_for 40 gave_up || true
  finish_run
  check "every protocol but the fronted one: no tunnel" gave_up &&
    check "unfronted: never up" lacks tunnel_up &&
    check "unfronted: each of them was tried" \
      bash -c "for p in OSSH UNFRONTED-MEEK-HTTPS UNFRONTED-MEEK SSH; do grep -q \"failed over \$p\" '$run/core.out' || exit 1; done"
}

case_fronted() {
  run_core fronted "$(server_line --capabilities FRONTED-MEEK,handshake)"
  wait_for 30 tunnel_up || true
  tunnel_up && download
  finish_run
  check "FRONTED-MEEK: the tunnel comes up" tunnel_up &&
    check "FRONTED-MEEK: the notice names the protocol" in_file "$run/core.out" '"protocol":"FRONTED-MEEK"' &&
    check "FRONTED-MEEK: the download through it is whole" cmp -s "$run/file.bin" "$work/www/file.bin" &&
    check "FRONTED-MEEK: the front passed it on" in_file "$work/front/access.log" "POST / HTTP/1.1\" 200" &&
    check "FRONTED-MEEK: the capture holds no packet to the relay" lacks relay_reached &&
    check "FRONTED-MEEK: the only server name in the capture is the front's" only_front_named &&
    check "FRONTED-MEEK: the capture holds no SSH banner" lacks banner_in_capture &&
    check "FRONTED-MEEK: the capture holds the bulk of the download" test "$(stat -c %s "$run/link.pcap")" -gt 2000000
}

case_raced() {
  run_core raced "$(server_line)"
  wait_for 40 tunnel_up || true
  finish_run
  check "every protocol raced: the tunnel comes up" tunnel_up &&
    check "raced: over FRONTED-MEEK" in_file "$run/core.out" '"protocol":"FRONTED-MEEK"' &&
    check "raced: no TLS server name in the capture names the relay" lacks relay_named &&
    check "raced: the capture holds no SSH banner" lacks banner_in_capture
}

for stage in case_unfronted case_fronted case_raced; do
  say "$stage"
  if "$stage"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "$passed passed, $failed failed"
[[ $failed == 0 ]]
