# What the censor tests share, sourced by each after it has set $work: the
# log line, processes started in namespaces (stopped at the end, with the
# namespaces in NAMESPACES), waits, links between namespaces and the checks.
# shellcheck shell=bash
say() { printf '[censor %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

PIDS=()
NAMESPACES=()
stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2> /dev/null || return 0
  for i in $(seq 30); do kill -0 "$pid" 2> /dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2> /dev/null || true
}
cleanup() {
  local i ns
  trap - EXIT INT TERM
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${PIDS[i]}"; done
  wait 2> /dev/null || true
  # Deleting a namespace deletes the veth ends in it, and so their peers.
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2> /dev/null || true; done
  say "logs kept in $work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
# Starts a program in a namespace in the background; its PID is recorded.
start_in() {
  local ns=$1 log=$2; shift 2
  ip netns exec "$ns" "$@" > "$log" 2>&1 &
  PIDS+=($!)
}
wait_for() {  # SECONDS COMMAND...
  local seconds=$1 i; shift
  for i in $(seq $((seconds * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
in_file() { grep -q -- "$2" "$1" 2> /dev/null; }
link() {  # NS_A NAME_A ADDRESS_A NS_B NAME_B ADDRESS_B
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
  in_ns "$1" ip addr add "$3/24" dev "$2"
  in_ns "$1" ip link set "$2" up
  in_ns "$4" ip addr add "$6/24" dev "$5"
  in_ns "$4" ip link set "$5" up
}
check() {  # DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then say "ok: $what"; else say "FAILED: $what"; return 1; fi
}
lacks() { ! "$@"; }
