#!/usr/bin/env bash
# Soak of the crash repair of the system proxy settings: a client that applied
# the proxy is killed with SIGKILL at a random moment (before, while or after it
# applies), a thousand times over, and each time the next start must put the
# user's own settings back exactly. It runs with the settings store alone and with
# GNOME's settings under a private session bus, and prints "restored N / TRIALS"
# for each. It measures; it never fails.
#
#   bench/proxy_restore_soak.sh [trials]        (default 1000)
#
# TOV_BUILD_DIR names the build tree (default build/soak, configured if needed).
set -uo pipefail
cd "$(dirname "$0")/.."
trials=${1:-1000}
build=${TOV_BUILD_DIR:-build/soak}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache > /dev/null || exit 1
fi
cmake --build "$build" --target proxy_desktop_tests proxy_crash_child > /dev/null || exit 1

# Never the developer's desktop: the desktop case starts a private bus itself.
export DBUS_SESSION_BUS_ADDRESS=disabled:
unset DISPLAY
export TOV_PROXY_CRASH_TRIALS=$trials
export TOV_TEST_WATCHDOG_SECONDS=$((trials * 2 + 120))

run() {  # run LABEL GTEST_FILTER
  local line
  line=$("$build/tests/proxy/proxy_desktop_tests" --gtest_filter="$2" 2> /dev/null | grep -m1 '^restored ')
  echo "$1: ${line:-restored ? / $trials (the run did not finish)}"
}

run "store alone" "CrashRestoreTest.StoreOnly*"
run "desktop settings (GSettings, private bus)" "CrashRestoreTest.Desktop*"
