# The fixtures that the tunnel benchmarks share, sourced by them from the
# repository's root after they have set their knobs: an nginx origin with
# big.bin and small.bin, a stock sshd with a test user, the tunnel-core
# program's files, and the candidates' start and stop ("tunnel-core",
# "ssh-default", "ssh-aes"), each answering on SOCKS_PORT.
#
# Needs root (sshd, a test user, apt-get for nginx when missing). Knobs read:
#   BIG_MIB ORIGIN_PORT SSHD_PORT SOCKS_PORT TOV_BUILD_DIR NO_INSTALL
# Every process it starts is recorded by PID and stopped by PID at the end.
HOST=127.0.0.1
BENCH_USER=tovbench
PROBE="$PWD/bench/first_response_probe.py"
WORK=$(mktemp -d /tmp/tunnel-bench.XXXXXX)
chmod 0755 "$WORK"   # nginx workers read the files as nobody

BENCH_NAME=tunnel-bench
source "$PWD/bench/bench_processes.sh"

# ---- set-up
[[ $(id -u) == 0 ]] || die "run as root: it starts sshd and makes a test user"
[[ -z $NO_INSTALL ]] && install_missing nginx-light openssh-server openssh-client sshpass curl python3
ports_free "$ORIGIN_PORT" "$SSHD_PORT" "$SOCKS_PORT"
TUNNEL_CORE=$(built_program helpers/tunnel-core/tovrane3-tunnel-core)
start_origin

say "sshd on $HOST:$SSHD_PORT with the test user $BENCH_USER"
BENCH_PASS=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
mkdir -p /run/sshd && chmod 0755 /run/sshd
getent passwd sshd >/dev/null || useradd --system --home-dir /run/sshd --shell /usr/sbin/nologin sshd
id "$BENCH_USER" >/dev/null 2>&1 || useradd --shell /usr/sbin/nologin "$BENCH_USER"
echo "$BENCH_USER:$BENCH_PASS" | chpasswd
ssh-keygen -q -t ed25519 -N '' -C tunnel-bench -f "$WORK/host_key"
echo "[$HOST]:$SSHD_PORT $(cut -d' ' -f1,2 "$WORK/host_key.pub")" >"$WORK/known_hosts"
cat >"$WORK/sshd_config" <<EOF
Port $SSHD_PORT
ListenAddress $HOST
HostKey $WORK/host_key
PidFile $WORK/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
StrictModes no
AllowUsers $BENCH_USER
AllowTcpForwarding yes
PermitOpen $HOST:* localhost:*
PermitTTY no
UseDNS no
MaxStartups 200:30:400
EOF
/usr/sbin/sshd -t -f "$WORK/sshd_config" || die "sshd rejected its configuration"
/usr/sbin/sshd -D -f "$WORK/sshd_config" -E "$WORK/sshd.log" &
PIDS+=($!)
wait_port "$SSHD_PORT" "${PIDS[-1]}"

# The tunnel-core program's files, as the client writes them.
python3 - "$WORK" "$SSHD_PORT" "$BENCH_USER" "$BENCH_PASS" "$(cut -d' ' -f2 "$WORK/host_key.pub")" "$SOCKS_PORT" <<'EOF'
import json, sys
work, sshd_port, user, password, host_key, socks_port = sys.argv[1:]
extended = {"capabilities": ["SSH"], "region": "", "sshHostKey": host_key, "sshPassword": password,
            "sshPort": int(sshd_port), "sshUsername": user}
line = "127.0.0.1 0 none none " + json.dumps(extended, separators=(",", ":"), sort_keys=True) + "\n"
with open(f"{work}/server_list.dat", "w") as servers:
    servers.write(line.encode().hex().upper() + "\n")
config = {"DataStoreDirectory": f"{work}/datastore", "DisableApi": True, "EgressRegion": "",
          "LocalHttpProxyPort": 0, "LocalSocksProxyPort": int(socks_port)}
with open(f"{work}/tovrane.config", "w") as file:
    file.write(json.dumps(config, separators=(",", ":"), sort_keys=True) + "\n")
EOF

# ---- the candidates: "tunnel-core", "ssh-default", "ssh-aes"
command_of() {
  case $1 in
    tunnel-core) echo "$TUNNEL_CORE --config $WORK/tovrane.config --serverList $WORK/server_list.dat" ;;
    ssh-*)
      local cipher=""
      [[ $1 == ssh-aes ]] && cipher="-c aes128-gcm@openssh.com"
      echo "sshpass -e ssh -F /dev/null -p $SSHD_PORT -l $BENCH_USER -o UserKnownHostsFile=$WORK/known_hosts" \
        "-o StrictHostKeyChecking=yes -o PreferredAuthentications=password -o PubkeyAuthentication=no" \
        "-o ExitOnForwardFailure=yes -o Compression=no $cipher -N -D $HOST:$SOCKS_PORT $HOST"
      ;;
  esac
}
PROXY_PID=""
READY_MS=""
start_proxy() {  # CANDIDATE
  local out="" probe_pid i
  # The probe stays the candidate's parent for as long as it runs, so it runs in
  # the background and its one line is read from a file.
  : >"$WORK/probe.out"
  # shellcheck disable=SC2046
  SSHPASS=$BENCH_PASS python3 "$PROBE" --socks-port "$SOCKS_PORT" --origin-port "$ORIGIN_PORT" \
    --log "$WORK/$1.log" -- $(command_of "$1") >"$WORK/probe.out" &
  probe_pid=$!
  PIDS+=("$probe_pid")
  for i in $(seq 400); do
    out=$(cat "$WORK/probe.out")
    [[ -n $out ]] && break
    alive "$probe_pid" || break
    sleep 0.1
  done
  PROXY_PID=$(sed -n 's/.*pid=\([0-9]*\).*/\1/p' <<<"$out")
  READY_MS=$(sed -n 's/.*ready_ms=\([0-9.]*\).*/\1/p' <<<"$out")
  [[ -n $PROXY_PID ]] && PIDS+=("$PROXY_PID")
  [[ -n $READY_MS ]] || die "$1 did not come up: $out (see $WORK/$1.log)"
}
stop_proxy() {
  stop_tree "$PROXY_PID"
  local i; for i in $(seq 200); do port_open "$SOCKS_PORT" || return 0; sleep 0.02; done
}
