#include "tests/support/private_session_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/child_process.h"

namespace tovtest {
namespace {

constexpr const char* kChildMarker = "TOV_IN_PRIVATE_SESSION_BUS";

std::string CurrentTestFilter() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
}

// Services the bus starts on demand (dconf's writer among them) get the child's
// sandbox folders rather than those the bus was started with.
void ShareSandboxWithActivatedServices() {
  ChildProcess update({"dbus-update-activation-environment", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                       "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"});
  const std::string output = update.ReadAll();
  ASSERT_TRUE(update.Process().WaitForExit(std::chrono::seconds(30)));
  ASSERT_EQ(update.Process().ExitCode(), 0) << output;
}

// Runs the test case again in a child under dbus-run-session and reports its result.
void RunAgainUnderPrivateBus() {
  if (!std::filesystem::exists("/usr/bin/dbus-run-session")) {
    GTEST_SKIP() << "dbus-run-session is not installed";
  }
  // The child's watchdog fires before this process's own, and before the wait
  // for the child's output ends.
  const char* limit = std::getenv("TOV_TEST_WATCHDOG_SECONDS");
  const int ownSeconds = limit != nullptr ? std::atoi(limit) : 100;
  const int childSeconds = std::max(ownSeconds - 15, 10);
  setenv(kChildMarker, "1", 1);
  setenv("TOV_TEST_WATCHDOG_SECONDS", std::to_string(childSeconds).c_str(), 1);
  ChildProcess child({"/usr/bin/dbus-run-session", "--",
                      std::filesystem::read_symlink("/proc/self/exe").string(), CurrentTestFilter()});
  unsetenv(kChildMarker);
  limit != nullptr ? setenv("TOV_TEST_WATCHDOG_SECONDS", limit, 1) : unsetenv("TOV_TEST_WATCHDOG_SECONDS");
  const std::string output = child.ReadAll(std::chrono::seconds(childSeconds + 10));
  const bool ended = child.Process().WaitForExit(std::chrono::seconds(5));
  std::fwrite(output.data(), 1, output.size(), stdout);
  std::fflush(stdout);
  if (output.find("[  SKIPPED ]") != std::string::npos &&
      output.find("[  PASSED  ] 0") != std::string::npos) {
    GTEST_SKIP() << "skipped under the private bus";
  }
  EXPECT_TRUE(ended && child.Process().ExitCode() == 0 && output.find("[       OK ] ") != std::string::npos)
      << "the test failed under the private bus (its output is above)";
}

}  // namespace

bool InPrivateSessionBus() {
  if (std::getenv(kChildMarker) != nullptr) {
    ShareSandboxWithActivatedServices();
    return !::testing::Test::HasFatalFailure();
  }
  RunAgainUnderPrivateBus();
  return false;
}

}  // namespace tovtest
