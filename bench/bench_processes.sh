# What the benchmarks share, sourced by them once they have set BENCH_NAME (the
# prefix of their lines), HOST and WORK: their log lines, the processes they
# start (recorded by PID in PIDS and stopped by PID, children first, at the end),
# free ports and waits for them, the median of a column of numbers, and the
# set-up steps: the packages, the program measured, and an nginx origin serving
# big.bin (BIG_MIB) and small.bin on HOST:ORIGIN_PORT as URL_BIG and URL_SMALL.
say() { printf '[%s %(%H:%M:%S)T] %s\n' "$BENCH_NAME" -1 "$*" >&2; }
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

free_port() { python3 -c 'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$HOST"; }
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

install_missing() {  # PACKAGE...
  local need=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || need+=("$package")
  done
  ((${#need[@]})) || return 0
  say "installing ${need[*]}"
  apt-get -o DPkg::Lock::Timeout=600 -qq update >"$WORK/apt.log" 2>&1
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -qq -y install --no-install-recommends \
    "${need[@]}" >>"$WORK/apt.log" 2>&1 || die "apt-get failed, see $WORK/apt.log"
}
ports_free() {  # PORT...
  local port
  for port in "$@"; do port_open "$port" && die "port $port is in use"; done
  return 0
}
built_program() {  # PATH below TOV_BUILD_DIR: builds its target (configured as Release when missing), prints its path
  if [[ ! -f $TOV_BUILD_DIR/build.ninja ]]; then
    cmake -S . -B "$TOV_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
      >"$WORK/cmake.log" 2>&1 || die "configuring failed, see $WORK/cmake.log"
  fi
  cmake --build "$TOV_BUILD_DIR" --target "$(basename "$1")" >"$WORK/build.log" 2>&1 ||
    die "build failed, see $WORK/build.log"
  realpath "$TOV_BUILD_DIR/$1"
}
start_origin() {
  say "origin: nginx with a $BIG_MIB MiB file"
  BIG_BYTES=$((BIG_MIB * 1024 * 1024))
  URL_BIG="http://$HOST:$ORIGIN_PORT/big.bin"
  URL_SMALL="http://$HOST:$ORIGIN_PORT/small.bin"
  mkdir -p "$WORK/www" "$WORK/nginx"
  head -c "$BIG_BYTES" /dev/urandom >"$WORK/www/big.bin"
  head -c 1024 /dev/urandom >"$WORK/www/small.bin"
  chmod 0644 "$WORK/www/"*.bin
  cat >"$WORK/nginx.conf" <<CONF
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
CONF
  nginx -e "$WORK/nginx/error.log" -p "$WORK" -c "$WORK/nginx.conf" -g 'daemon off;' >"$WORK/nginx/out.log" 2>&1 &
  PIDS+=($!)
  wait_port "$ORIGIN_PORT" "${PIDS[-1]}"
}
