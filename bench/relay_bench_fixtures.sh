# shellcheck shell=bash
# What the benchmarks of the tunnel-core program against the relay program
# share, sourced from the repository's root once they have set BENCH_NAME, BUILD
# (a build tree) and the knobs BIG_MIB and SEQ_N: the helpers of
# bench_processes.sh and the figures of proxy_figures.sh, an nginx origin on a
# free port of HOST, and then, when asked, the relay with its web API and SSH
# endpoint, and with an obfuscated SSH port when OSSH_KEYWORD is set and a meek
# port when MEEK_KEYWORD is; the ports it took (WEB_PORT SSH_PORT OSSH_PORT
# MEEK_PORT); the server line that names them; and tunnel-cores started on such
# lines, kept to the end.
HOST=127.0.0.1
WORK=$(mktemp -d "/tmp/$BENCH_NAME.XXXXXX")
chmod 0755 "$WORK"   # nginx workers read the files as nobody
source "$PWD/bench/bench_processes.sh"
source "$PWD/bench/proxy_figures.sh"
ORIGIN_PORT=$(free_port)
start_origin
IDENTITY=$BUILD/relay/certificate

start_relay() {
  local obfuscated="" meek="" name
  [[ -n ${OSSH_KEYWORD:-} ]] &&
    obfuscated=", \"obfuscated\": {\"port\": 0, \"port_file\": \"$WORK/ossh.port\", \"keyword\": \"$OSSH_KEYWORD\"}"
  [[ -n ${MEEK_KEYWORD:-} ]] && meek="\"meek\": {\"port\": 0, \"port_file\": \"$WORK/meek.port\",
   \"cookie_private_key_file\": \"$IDENTITY/meek_cookie_private_key.b64\", \"obfuscated_key\": \"$MEEK_KEYWORD\"},"
  cat >"$WORK/relay.json" <<JSON
{"listen_address": "$HOST", "web_server_port": 0, "port_file": "$WORK/web.port",
 "certificate_file": "$IDENTITY/relay_certificate.pem", "private_key_file": "$IDENTITY/relay_private_key.pem",
 "request_log_file": "$WORK/requests.log", "records_file": "$WORK/records.jsonl", "web_server_secret": "bench-secret",
 "ssh": {"port": 0, "port_file": "$WORK/ssh.port", "host_key_file": "$IDENTITY/ssh_host_ed25519_key",
         "username": "bench", "password": "bench-password"$obfuscated},
 $meek "handshake": {"homepages": []}}
JSON
  "$BUILD/relay/tovrane3-relay" --config "$WORK/relay.json" >"$WORK/relay.out" 2>&1 &
  PIDS+=($!)
  for name in web ssh ${OSSH_KEYWORD:+ossh} ${MEEK_KEYWORD:+meek}; do
    wait_file "$WORK/$name.port" "${PIDS[-1]}"
    printf -v "${name^^}_PORT" '%s' "$(cat "$WORK/$name.port")"
  done
  (umask 077; printf 'web-secret=%s\nssh-password=%s\n' bench-secret bench-password >"$WORK/secrets")
}
wait_file() {  # FILE PID: until the process has written the file
  local i
  for i in $(seq 300); do
    [[ -s $1 ]] && return 0
    alive "$2" || die "process $2 ended before it wrote $1 (logs in $WORK)"
    sleep 0.1
  done
  die "$1 was not written"
}
server_line() {  # the options of print-server beyond the relay's web API and SSH endpoint
  "$BUILD/tools/tovrane3-server-list" print-server --address "$HOST" --web-port "$WEB_PORT" \
    --web-certificate-file "$IDENTITY/relay_certificate.b64" --ssh-port "$SSH_PORT" --ssh-username bench \
    --secrets-file "$WORK/secrets" --ssh-host-key-file "$IDENTITY/ssh_host_key.b64" "$@"
}

# One tunnel-core per protocol, on its own server line, with the SOCKS port it
# took in SOCKS_PORTS[PROTOCOL]. The environment of the call reaches it.
declare -A SOCKS_PORTS
start_core() {  # PROTOCOL LINE
  local run=$WORK/$1 i
  mkdir -p "$run"
  echo "$2" >"$run/servers"
  cat >"$run/config.json" <<JSON
{"ClientPlatform": "Linux", "ClientVersion": "1", "PropagationChannelId": "0011223344556677",
 "SponsorId": "8899AABBCCDDEEFF", "DataStoreDirectory": "$run/datastore", "DisableApi": true,
 "DisableRemoteServerListFetcher": true, "LocalHttpProxyPort": 0, "LocalSocksProxyPort": 0}
JSON
  "$BUILD/helpers/tunnel-core/tovrane3-tunnel-core" --config "$run/config.json" --serverList "$run/servers" \
    >"$run/core.out" 2>&1 &
  PIDS+=($!)
  for i in $(seq 300); do
    grep -q '"data":{"count":1,"serverAddress":' "$run/core.out" && break
    alive "${PIDS[-1]}" || break
    sleep 0.1
  done
  grep -q '"data":{"count":1,"serverAddress":' "$run/core.out" || die "$1: no tunnel (see $run/core.out)"
  grep -q "\"protocol\":\"$1\"" "$run/core.out" || die "$1: another protocol was used (see $run/core.out)"
  SOCKS_PORTS[$1]=$(grep -o '"port":[0-9]*},"noticeType":"ListeningSocksProxyPort"' "$run/core.out" |
    grep -o '[0-9]*' | head -1)
}
