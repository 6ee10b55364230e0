#!/usr/bin/env bash
# Soak of every parser of outside data: each libFuzzer target runs for
# FUZZ_SECONDS (default 600) on its own corpus, a few at a time, and the run
# prints one line per target with its runs and findings (crashes, time-outs,
# out-of-memory inputs, which libFuzzer leaves as crash-*, timeout-* and oom-*
# files in build/fuzz/findings/<target>/). Exits non-zero when any target found
# something.
#
#   FUZZ_SECONDS=600 FUZZ_JOBS=4 scripts/soak/fuzz.sh [target...]
#
# TOV_BUILD_DIR names the fuzz build tree (default build/fuzz, configured with
# clang if needed).
set -uo pipefail
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-600}
jobs=${FUZZ_JOBS:-4}
build=${TOV_BUILD_DIR:-build/fuzz}
# Undefined behaviour is a finding too: the fuzz build reports it and goes on
# unless told to stop (as ./test tells it).
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DTOV_FUZZ=ON -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache > /dev/null || exit 1
fi
cmake --build "$build" -j "$jobs" > /dev/null || exit 1

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for fuzzer in "$build"/fuzz/*_fuzzer; do [ -x "$fuzzer" ] && targets+=("$(basename "$fuzzer")"); done
fi

run() {  # run TARGET: fuzzes it and prints its line
  local name=$1 corpus="$build/corpus/$1" findings="$build/findings/$1" log="$build/soak-$1.log"
  mkdir -p "$corpus" "$findings"
  # The log's histories grow for the life of the process by design, which the
  # per-input leak check would take for leaks (as in ./test).
  "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -detect_leaks=0 \
    -artifact_prefix="$findings/" "$corpus" > "$log" 2>&1
  local runs found
  runs=$(grep -oE '^(Done|#)[ 0-9]+' "$log" | tail -1 | grep -oE '[0-9]+')
  found=$(find "$findings" -type f | wc -l)
  printf '%-30s %12s runs  %3d findings  corpus %d\n' "$name" "${runs:-?}" "$found" "$(ls "$corpus" | wc -l)"
}

echo "fuzzing ${#targets[@]} targets for $seconds s each, $jobs at a time"
status=0
running=0
for name in "${targets[@]}"; do
  run "$name" &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait
for name in "${targets[@]}"; do
  if [ -n "$(find "$build/findings/$name" -type f 2> /dev/null)" ]; then status=1; fi
done
[ $status -eq 0 ] && echo "fuzz soak: no findings" || echo "fuzz soak: FINDINGS (see $build/findings)"
exit $status
