#!/usr/bin/env bash
# The censor's first stage, end to end with the real relay and tunnel-core: the
# client, a censor router and the relay each in a network namespace of their
# own, joined by veth pairs through the router. The censor (nftables and the
# inspecting proxy censor_proxy.py in the router) drops the relay's plain SSH
# port and resets every other flow to the relay whose first bytes show an SSH
# banner; tcpdump records the censor's link to the client. Cases:
#   plain SSH, its port dropped          no tunnel
#   plain SSH, inspected (control case)  no tunnel; the censor resets it; the
#                                        capture holds "SSH-"
#   OSSH (and SSH) offered               the tunnel comes up over OSSH and
#                                        carries a download; the capture holds
#                                        no "SSH-"
#
#   tests/censor/censor_stage1_test.sh BUILD_DIR
#
# Needs root; exits 77 (skipped) without it or without ip, nft, tcpdump, curl.
# Everything it makes (namespaces, their links, processes) is removed at the
# end, also on failure; the logs stay in a folder it names.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIPPED: $*"; exit 77; }
[[ $(id -u) == 0 ]] || skip "the censor test needs root (network namespaces, nftables)"
for tool in ip nft tcpdump curl python3; do
  command -v "$tool" > /dev/null || skip "$tool is not installed (scripts/install-deps test)"
done

tag=c$$
ns_client=$tag-client ns_router=$tag-router ns_relay=$tag-relay
client_ip=10.77.1.2 router_client_ip=10.77.1.1 router_relay_ip=10.77.2.1 relay_ip=10.77.2.2
web_port=8443 ssh_port=2222 ossh_port=4443 origin_port=8080 inspect_port=9040
keyword=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
password=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
identity=$build/relay/certificate
work=$(mktemp -d /tmp/censor-stage1.XXXXXX)
source "$here/namespaces.sh"
source "$here/relay_and_core.sh"

# ---- the network: client -- router -- relay
for ns in "$ns_client" "$ns_router" "$ns_relay"; do
  ip netns add "$ns"
  NAMESPACES+=("$ns")
  in_ns "$ns" ip link set lo up
done
ip link add "$tag-c" netns "$ns_client" type veth peer name "$tag-rc" netns "$ns_router"
ip link add "$tag-s" netns "$ns_relay" type veth peer name "$tag-rs" netns "$ns_router"
in_ns "$ns_client" ip addr add "$client_ip/24" dev "$tag-c"
in_ns "$ns_client" ip link set "$tag-c" up
in_ns "$ns_client" ip route add default via "$router_client_ip"
in_ns "$ns_relay" ip addr add "$relay_ip/24" dev "$tag-s"
in_ns "$ns_relay" ip link set "$tag-s" up
in_ns "$ns_relay" ip route add default via "$router_relay_ip"
in_ns "$ns_router" ip addr add "$router_client_ip/24" dev "$tag-rc"
in_ns "$ns_router" ip addr add "$router_relay_ip/24" dev "$tag-rs"
in_ns "$ns_router" ip link set "$tag-rc" up
in_ns "$ns_router" ip link set "$tag-rs" up
in_ns "$ns_router" sysctl -q -w net.ipv4.ip_forward=1

# The censor's rules. "stage1": plain SSH's port dropped, every other flow to
# the relay inspected. "inspect": every flow inspected, SSH's port too.
censor_rules() {
  local drop="" inspected="meta l4proto tcp tcp dport != $ssh_port"
  if [[ $1 == inspect ]]; then inspected="meta l4proto tcp"; else drop="ip daddr $relay_ip tcp dport $ssh_port drop"; fi
  in_ns "$ns_router" nft flush ruleset
  in_ns "$ns_router" nft -f - << RULES
table ip censor {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    iifname "$tag-rc" ip daddr $relay_ip $inspected redirect to :$inspect_port
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    $drop
  }
}
RULES
}

# ---- the relay, its origin, the censor's proxy
start_relay "$relay_ip"
start_in "$ns_router" "$work/censor.out" python3 "$here/censor_proxy.py" "$inspect_port"
wait_for 20 test -s "$work/relay/ssh.port" || { cat "$work/relay/relay.out"; exit 1; }
wait_for 10 in_file "$work/censor.out" listening || { cat "$work/censor.out"; exit 1; }

(umask 077; printf 'web-secret=%s\nssh-password=%s\n' censor-test-secret "$password" > "$work/secrets")
server_line() {  # extra options of print-server
  "$build/tools/tovrane3-server-list" print-server --address "$relay_ip" --web-port "$web_port" \
    --web-certificate-file "$identity/relay_certificate.b64" \
    --ssh-port "$ssh_port" --ssh-username tunnel --secrets-file "$work/secrets" \
    --ssh-host-key-file "$identity/ssh_host_key.b64" "$@"
}

passed=0 failed=0


case_dropped() {
  censor_rules stage1
  run_core ssh-dropped "$(server_line)"
  wait_for 30 gave_up || true
  end_core
  check "plain SSH: the dropped port gives no tunnel" gave_up && check "plain SSH: never up" lacks tunnel_up
}

case_inspected() {
  censor_rules inspect
  run_core ssh-inspected "$(server_line)"
  wait_for 30 gave_up || true
  end_core
  check "plain SSH on an inspected port gives no tunnel" gave_up &&
    check "the censor reset the SSH flows" in_file "$work/censor.out" "reset .* -> $relay_ip:$ssh_port" &&
    check "the capture sees the SSH banner it blocked" banner_in_capture
}

case_obfuscated() {
  censor_rules stage1
  run_core ossh "$(server_line --ossh-port "$ossh_port" --ossh-key "$keyword")"
  wait_for 30 tunnel_up || true
  local socks ok=0
  socks=$(grep -o '"port":[0-9]*},"noticeType":"ListeningSocksProxyPort"' "$run/core.out" | grep -o '[0-9]*' | head -1)
  if tunnel_up && [[ -n $socks ]]; then
    in_ns "$ns_client" curl -s --max-time 60 --socks5-hostname "127.0.0.1:$socks" \
      -o "$run/file.bin" "http://127.0.0.1:$origin_port/file.bin" || true
  fi
  end_core
  check "OSSH: the tunnel comes up" tunnel_up &&
    check "OSSH: the notice names the protocol" in_file "$run/core.out" '"protocol":"OSSH"' &&
    check "OSSH: the download through it is whole" cmp -s "$run/file.bin" "$work/www/file.bin" &&
    check "OSSH: the censor passed the obfuscated flow" in_file "$work/censor.out" "flow .* -> $relay_ip:$ossh_port" &&
    check "OSSH: no reset of it" lacks in_file "$work/censor.out" "reset .* -> $relay_ip:$ossh_port" &&
    check "OSSH: the capture holds no SSH banner" lacks banner_in_capture &&
    check "OSSH: the capture holds the bulk of the download" test "$(stat -c %s "$run/link.pcap")" -gt 2000000
}

for stage in case_dropped case_inspected case_obfuscated; do
  say "$stage"
  if "$stage"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "$passed passed, $failed failed"
[[ $failed == 0 ]]
