// A client that applied the system proxy is killed with SIGKILL at a random
// moment (before, while or after it applies); the next start must put the user's
// own settings back exactly. Both are real processes (proxy_crash_child).
//
// $TOV_PROXY_CRASH_TRIALS sets the number of trials (bench/proxy_restore_soak.sh
// runs a thousand); each run prints "restored <n> / <trials>".

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "proxy/system_proxy_settings.h"
#include "tests/support/child_process.h"
#include "tests/support/gsettings_tool.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_for.h"
#include "encoding/encoding.h"

namespace {

using namespace std::chrono_literals;
using platform::ConnectionProxyOptions;
using Clock = std::chrono::steady_clock;

int TrialCount() {
  const char* count = std::getenv("TOV_PROXY_CRASH_TRIALS");
  return count != nullptr && std::atoi(count) > 0 ? std::atoi(count) : 50;
}

std::string Describe(const ConnectionProxyOptions& options) {
  return "{" + std::to_string(options.flags) + ", " + options.proxyServer + ", " + options.proxyBypass + "}";
}

std::string DescribeSaved(const char* valueName) {
  std::vector<ConnectionProxyInfo> list;
  ReadRegistryProxyInfo(valueName, list);
  std::string text;
  for (const auto& info : list) {
    text += "[" + WStringToUTF8(info.connectionName) + "|" + std::to_string(info.flags) + "|" +
            WStringToUTF8(info.proxy) + "|" + WStringToUTF8(info.bypass) + "]";
  }
  return text;
}

ConnectionProxyOptions LiveDefault() {
  ConnectionProxyOptions options;
  EXPECT_EQ(platform::SystemInternetSettings().QueryConnectionProxy("", options), 0);
  return options;
}

// What must hold after the repairing start, given the user's own options: the
// live default connection shows them, the saved copy holds them, nothing is
// recorded as applied. Empty when all holds, else what does not.
std::string CheckRestored(const ConnectionProxyOptions& users) {
  std::string problems;
  if (LiveDefault() != users) problems += " live " + Describe(LiveDefault());
  const std::string expectedSaved =
      "[|" + std::to_string(users.flags) + "|" + users.proxyServer + "|" + users.proxyBypass + "]";
  if (DescribeSaved(kNativeProxyInfoValue) != expectedSaved) {
    problems += " saved " + DescribeSaved(kNativeProxyInfoValue);
  }
  if (!DescribeSaved(kTovraneProxyInfoValue).empty())
    problems += " applied " + DescribeSaved(kTovraneProxyInfoValue);
  return problems;
}

void RunRepairingStart() {
  int exitCode = -1;
  const std::string output = tovtest::RunToCompletion({TOV_PROXY_CRASH_CHILD, "repair"}, &exitCode);
  ASSERT_EQ(exitCode, 0) << output;
  ASSERT_EQ(output, "repaired\n");
}

// Kills applying clients at random moments and checks every repair with `check`
// (empty: restored). The user's own settings are in place when it is called.
void RunTrials(const std::function<std::string()>& check) {
  RunRepairingStart();
  ASSERT_EQ(check(), "") << "after the first start";

  // An undisturbed start up to the applied proxy sets the span the kills fall in.
  auto started = Clock::now();
  {
    tovtest::ChildProcess calibration({TOV_PROXY_CRASH_CHILD, "apply"});
    ASSERT_EQ(calibration.ReadLine(), "applied");
  }
  const auto applyTime = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  RunRepairingStart();
  ASSERT_EQ(check(), "") << "after the calibration";

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<long long> delay(0, 2 * applyTime.count());
  const int trials = TrialCount();
  int restored = 0;
  int killedBeforeApplied = 0;
  std::string failures;
  for (int trial = 0; trial < trials; ++trial) {
    tovtest::Progress("trial " + std::to_string(trial));
    tovtest::ChildProcess client({TOV_PROXY_CRASH_CHILD, "apply"});
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    client.Process().Terminate();
    ASSERT_TRUE(client.Process().WaitForExit(10s));
    const bool applied = client.ReadAll(5s).find("applied") != std::string::npos;
    killedBeforeApplied += applied ? 0 : 1;
    RunRepairingStart();
    const std::string problems = check();
    if (problems.empty()) {
      ++restored;
    } else if (failures.size() < 2000) {
      failures += "\n  trial " + std::to_string(trial) + (applied ? " (applied)" : " (not yet applied)") +
                  ":" + problems;
    }
  }
  std::printf("restored %d / %d (killed before the apply was done: %d, after: %d; seed %u, apply %lld us)\n",
              restored, trials, killedBeforeApplied, trials - killedBeforeApplied, seed,
              static_cast<long long>(applyTime.count()));
  std::fflush(stdout);
  EXPECT_EQ(restored, trials) << failures;
  if (trials >= 20) {
    EXPECT_GT(killedBeforeApplied, 0) << "no kill landed before the apply";
    EXPECT_LT(killedBeforeApplied, trials) << "no kill landed after the apply";
  }
}

TEST(CrashRestoreTest, StoreOnlyTheUsersSettingsComeBackAfterEveryKill) {
  // No session bus: the store alone holds the settings.
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  const ConnectionProxyOptions users{
      platform::PROXY_TYPE_DIRECT | platform::PROXY_TYPE_PROXY | platform::PROXY_TYPE_AUTO_DETECT,
      "http=proxy.corp:3128;https=secure.corp:443", "*.corp;<local>"};
  ASSERT_EQ(platform::SystemInternetSettings().SetConnectionProxy("", users), 0);
  RunTrials([&] { return CheckRestored(users); });
}

TEST(CrashRestoreTest, DesktopTheUsersSettingsComeBackAfterEveryKill) {
  if (!tovtest::InPrivateSessionBus()) return;
  ASSERT_TRUE(platform::DesktopProxySettingsInUse());
  tovtest::SetUsersOwnDesktopProxy();
  const std::string usersDesktop = tovtest::DesktopProxyDump();
  const std::string usersStoredKeys = tovtest::StoredDesktopProxy();
  const ConnectionProxyOptions users{platform::PROXY_TYPE_DIRECT | platform::PROXY_TYPE_PROXY,
                                     "https=secure.corp:3128;ftp=files.corp", "*.corp;localhost"};
  RunTrials([&] {
    std::string problems = CheckRestored(users);
    if (tovtest::DesktopProxyDump() != usersDesktop) problems += " desktop:\n" + tovtest::DesktopProxyDump();
    if (tovtest::StoredDesktopProxy() != usersStoredKeys) {
      problems += " stored keys:\n" + tovtest::StoredDesktopProxy();
    }
    return problems;
  });
}

}  // namespace
