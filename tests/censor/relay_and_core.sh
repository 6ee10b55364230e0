# The relay, and runs of the tunnel-core in the client's namespace against one
# server line with tcpdump recording the censor's link (sourced by the censor
# tests after namespaces.sh). Uses $work, $build, $ns_client, $ns_router and $tag; a test
# sets core_establish_seconds (how long the program tries) and may put words in
# front of the program in core_prefix (an environment, for example).
core_establish_seconds=8
core_prefix=()

# Starts the relay (OSSH on, with the test's login) and the origin it forwards to,
# both in the relay's namespace, with a 4 MiB file to download. Uses $identity,
# $web_port, $ssh_port, $ossh_port, $keyword, $password, $origin_port, $ns_relay.
start_relay() {  # LISTEN_ADDRESS [MORE_MEMBERS]
  mkdir -p "$work/www" "$work/relay"
  head -c $((4 * 1024 * 1024)) /dev/urandom > "$work/www/file.bin"
  cat > "$work/relay/relay.json" << JSON
{
  "listen_address": "$1",
  "web_server_port": $web_port,
  "certificate_file": "$identity/relay_certificate.pem",
  "private_key_file": "$identity/relay_private_key.pem",
  "request_log_file": "$work/relay/requests.log",
  "records_file": "$work/relay/records.jsonl",
  "web_server_secret": "censor-test-secret",
  "ssh": {"port": $ssh_port, "port_file": "$work/relay/ssh.port",
          "host_key_file": "$identity/ssh_host_ed25519_key", "username": "tunnel", "password": "$password",
          "obfuscated": {"port": $ossh_port, "keyword": "$keyword", "probe_close_milliseconds": [1000, 3000]}},${2:-}
  "handshake": {"homepages": []}
}
JSON
  start_in "$ns_relay" "$work/relay/relay.out" "$build/relay/tovrane3-relay" --config "$work/relay/relay.json"
  start_in "$ns_relay" "$work/origin.out" python3 -m http.server --bind 127.0.0.1 --directory "$work/www" \
    "$origin_port"
}

# Leaves $run (the run's folder) and $core (the program's PID).
run_core() {  # NAME LINE
  run=$work/$1
  mkdir -p "$run"
  echo "$2" > "$run/servers"
  cat > "$run/config.json" << JSON
{"ClientPlatform": "Linux", "ClientVersion": "1", "PropagationChannelId": "0011223344556677",
 "SponsorId": "8899AABBCCDDEEFF", "DataStoreDirectory": "$run/datastore", "DisableApi": true,
 "DisableRemoteServerListFetcher": true, "EstablishTunnelTimeoutSeconds": $core_establish_seconds,
 "TunnelConnectTimeoutSeconds": 4, "LocalHttpProxyPort": 0, "LocalSocksProxyPort": 0,
 "EmitDiagnosticNotices": true}
JSON
  start_in "$ns_router" "$run/tcpdump.out" tcpdump -i "$tag-rc" -U -s 0 -w "$run/link.pcap" tcp
  capture=${PIDS[-1]}
  wait_for 10 in_file "$run/tcpdump.out" "listening on" || { cat "$run/tcpdump.out"; exit 1; }
  start_in "$ns_client" "$run/core.out" "${core_prefix[@]}" "$build/helpers/tunnel-core/tovrane3-tunnel-core" \
    --config "$run/config.json" --serverList "$run/servers"
  core=${PIDS[-1]}
}

# Ends the run's tunnel-core and capture.
end_core() {
  stop_pid "$core"
  kill -INT "$capture" 2> /dev/null || true
  wait "$capture" 2> /dev/null || true
}

tunnel_up() { in_file "$run/core.out" '"data":{"count":1,"serverAddress":'; }
gave_up() { in_file "$run/core.out" "no tunnel could be made"; }
banner_in_capture() { grep -q -a "SSH-" "$run/link.pcap"; }
