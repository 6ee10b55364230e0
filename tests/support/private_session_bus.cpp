#include "tests/support/private_session_bus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/case_rerun.h"
#include "tests/support/child_process.h"

namespace tovtest {
namespace {

constexpr const char* kChildMarker = "TOV_IN_PRIVATE_SESSION_BUS";

// Services the bus starts on demand (dconf's writer among them) get the child's
// sandbox folders rather than those the bus was started with.
void ShareSandboxWithActivatedServices() {
  ChildProcess update({"dbus-update-activation-environment", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                       "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"});
  const std::string output = update.ReadAll();
  ASSERT_TRUE(update.Process().WaitForExit(std::chrono::seconds(30)));
  ASSERT_EQ(update.Process().ExitCode(), 0) << output;
}

void RunAgainUnderPrivateBus() {
  if (!std::filesystem::exists("/usr/bin/dbus-run-session")) {
    GTEST_SKIP() << "dbus-run-session is not installed";
  }
  RunCaseAgainUnder({"/usr/bin/dbus-run-session", "--"}, kChildMarker);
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
