#!/usr/bin/env bash
# Soak of the whole client under kill -9: the real tovrane3 program, connected
# through the relay on loopback (tunnel-core and VPN in turn), is killed with
# SIGKILL at a random moment while it starts, while it is connected or while it
# stops; the user's own desktop proxy settings (GSettings with dconf under a
# private session bus) must come back exactly at the next start, and no helper
# may outlive its client or keep its ports. Prints the trials, how many were
# restored, and the orphans; exits non-zero when any trial failed.
#
#   scripts/soak/kill9.sh [trials]        (default 100)
#
# TOV_BUILD_DIR names the build tree (default build/release, configured if needed).
set -uo pipefail
cd "$(dirname "$0")/../.."
trials=${1:-100}
build=${TOV_BUILD_DIR:-build/release}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache > /dev/null || exit 1
fi
cmake --build "$build" --target e2e_client_fault_tests > /dev/null || exit 1

# Never the developer's desktop: the test starts a private bus itself.
export DBUS_SESSION_BUS_ADDRESS=disabled:
unset DISPLAY
export TOV_KILL9_TRIALS=$trials
export TOV_TEST_WATCHDOG_SECONDS=$((trials * 10 + 120))

log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$build/tests/e2e/e2e_client_fault_tests" --gtest_filter='ClientKillTest.*' > "$log" 2>&1
status=$?
line=$(grep -m1 '^trials ' "$log")
if [ -z "$line" ]; then
  tail -40 "$log"
  echo "kill9: the run did not finish"
  exit 1
fi
echo "$line"
if [ $status -ne 0 ]; then
  grep -A3 -E 'Failure|trial [0-9]+ \(' "$log" | head -60
  echo "kill9: FAILED"
fi
exit $status
