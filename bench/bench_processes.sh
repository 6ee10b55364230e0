# What the benchmarks share, sourced by them once they have set BENCH_NAME (the
# prefix of their lines), HOST and WORK: their log lines, the processes they
# start (recorded by PID in PIDS and stopped by PID, children first, at the end),
# waits for ports and the median of a column of numbers.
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

