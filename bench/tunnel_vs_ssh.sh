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
HOST=127.0.0.1
BENCH_USER=tovbench
PROBE="$PWD/bench/first_response_probe.py"
WORK=$(mktemp -d /tmp/tunnel-bench.XXXXXX)
chmod 0755 "$WORK"   # nginx workers read the files as nobody
BIG_BYTES=$((BIG_MIB * 1024 * 1024))
URL_BIG="http://$HOST:$ORIGIN_PORT/big.bin"
URL_SMALL="http://$HOST:$ORIGIN_PORT/small.bin"

say() { printf '[tunnel-bench %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
die() { say "ERROR: $*"; exit 1; }

# ---- processes, stopped by PID only (children first)
PIDS=()
alive() { local state; state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1; [[ $state != Z* ]]; }
children() { local child; for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do children "$child"; echo "$child"; done; }
stop_pid() {
  local pid=$1 i
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do alive "$pid" || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
stop_tree() { local pid=$1 child; for child in $(children "$pid"); do stop_pid "$child"; done; stop_pid "$pid"; }
cleanup() {
  local i
  trap - EXIT INT TERM
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_tree "${PIDS[i]}"; done
  rm -f "$WORK/www/big.bin"
  say "logs kept in $WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port_open() { (exec 3<>"/dev/tcp/$HOST/$1") 2>/dev/null; }
wait_port() {  # PORT PID
  local i
  for i in $(seq 1000); do
    port_open "$1" && return 0
    alive "$2" || die "process $2 ended before port $1 opened (logs in $WORK)"
    sleep 0.01
  done
  die "port $1 did not open"
}
median() { sort -g | awk '{v[NR]=$1} END {if (!NR) {print "NA"; exit} print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# ---- set-up
[[ $(id -u) == 0 ]] || die "run as root: it starts sshd and makes a test user"
if [[ -z $NO_INSTALL ]]; then
  need=()
  for package in nginx-light openssh-server openssh-client sshpass curl python3; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || need+=("$package")
  done
  if ((${#need[@]})); then
    say "installing ${need[*]}"
    apt-get -o DPkg::Lock::Timeout=600 -qq update >"$WORK/apt.log" 2>&1
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -qq -y install --no-install-recommends \
      "${need[@]}" >>"$WORK/apt.log" 2>&1 || die "apt-get failed, see $WORK/apt.log"
  fi
fi
for port in "$ORIGIN_PORT" "$SSHD_PORT" "$SOCKS_PORT"; do port_open "$port" && die "port $port is in use"; done

if [[ ! -f $TOV_BUILD_DIR/build.ninja ]]; then
  cmake -S . -B "$TOV_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >"$WORK/cmake.log" 2>&1 ||
    die "configuring failed, see $WORK/cmake.log"
fi
cmake --build "$TOV_BUILD_DIR" --target tovrane3-tunnel-core >"$WORK/build.log" 2>&1 || die "build failed, see $WORK/build.log"
TUNNEL_CORE=$(realpath "$TOV_BUILD_DIR/helpers/tunnel-core/tovrane3-tunnel-core")

say "origin: nginx with a $BIG_MIB MiB file"
mkdir -p "$WORK/www" "$WORK/nginx"
head -c "$BIG_BYTES" /dev/urandom >"$WORK/www/big.bin"
head -c 1024 /dev/urandom >"$WORK/www/small.bin"
chmod 0644 "$WORK/www/"*.bin
cat >"$WORK/nginx.conf" <<EOF
worker_processes 4;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on; tcp_nopush on; tcp_nodelay on;
  keepalive_timeout 30;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  default_type application/octet-stream;
  server { listen $HOST:$ORIGIN_PORT backlog=4096; root $WORK/www; }
}
EOF
nginx -e "$WORK/nginx/error.log" -p "$WORK" -c "$WORK/nginx.conf" -g 'daemon off;' >"$WORK/nginx/out.log" 2>&1 &
PIDS+=($!)
wait_port "$ORIGIN_PORT" "${PIDS[-1]}"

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
via=(--socks5-hostname "$HOST:$SOCKS_PORT")

bulk() {  # MB/s (10^6 bytes/s) of one download, or NA
  local line code size speed
  line=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "${via[@]}" "$URL_BIG") || true
  read -r code size speed <<<"$line"
  if [[ $code == 200 && $size == "$BIG_BYTES" ]]; then
    awk -v s="$speed" 'BEGIN {printf "%.1f", s / 1e6}'
  else
    say "a bulk download failed: $line"
    echo NA
  fi
}
sequential() {  # p50 ms of SEQ_N requests, one after the other, each on a new connection
  curl -s -H 'Connection: close' -o /dev/null -w '%{http_code} %{time_total}\n' "${via[@]}" "$URL_SMALL?n=[1-$SEQ_N]" |
    awk '$1 == 200 {print $2 * 1000}' | median
}
concurrent() {  # requests per second, CONC_N requests CONC at a time, each on a new connection
  local started ended ok
  started=$(date +%s%N)
  ok=$(curl -s --parallel --parallel-immediate --parallel-max "$CONC" -H 'Connection: close' -o /dev/null \
    -w '%{http_code}\n' "${via[@]}" "$URL_SMALL?n=[1-$CONC_N]" 2>/dev/null | grep -c '^200$' || true)
  ended=$(date +%s%N)
  ((ok == CONC_N)) || say "only $ok of $CONC_N concurrent requests got a 200"
  awk -v n="$ok" -v ns=$((ended - started)) 'BEGIN {printf "%.0f", n / (ns / 1e9)}'
}

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
CANDIDATES=(tunnel-core ssh-default ssh-aes)
declare -A SAMPLES
add() { SAMPLES[$1,$2]+="$3 "; }
for round in $(seq "$ROUNDS"); do
  for i in 0 1 2; do
    candidate=${CANDIDATES[(i + round) % 3]}
    say "round $round: $candidate"
    start_proxy "$candidate"
    add "$candidate" startup "$READY_MS"
    add "$candidate" bulk "$(bulk)"
    add "$candidate" sequential "$(sequential)"
    add "$candidate" concurrent "$(concurrent)"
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
declare -A RESULT
for key in "${!SAMPLES[@]}"; do
  RESULT[$key]=$(tr ' ' '\n' <<<"${SAMPLES[$key]}" | grep -v -e '^$' -e NA | median)
done
cipher_ours=$(grep -o 'SSH session established with [^"]*' "$WORK/tunnel-core.log" | head -1 | sed 's/.*(\(.*\))/\1/')

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "NA" || b == "NA" || b == 0) print "NA"; else printf "%.2f", a / b}'; }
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
  row "$CONC-way concurrent requests, req/s" concurrent ">= 1.0 (1.2 vs default)"
  row "start to first proxied 200, ms" startup "<= 1.0"
} | tee "$WORK/results.txt"
