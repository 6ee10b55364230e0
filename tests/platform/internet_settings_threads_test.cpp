/*
 * Lets four threads use the shared settings object at once, each writing its own connection and
 * reading it straight back for fifty rounds. The threads only count mismatches, and the counts are
 * checked once all of them have been joined.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/internet_settings.h"

namespace {

// Connections changed and read from several threads at once each keep exactly
// what their own thread set last.
TEST(InternetSettingsThreadsTest, ConcurrentChangesKeepEveryConnectionsOwnOptions) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  auto& settings = platform::SystemInternetSettings();
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&settings, &mismatches, t] {
      // Thread 0 takes the connection with the empty name. The name is also stored as the last
      // option text, so options that leak from another connection never compare equal.
      const std::string name = t == 0 ? "" : "Entry " + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        const platform::ConnectionProxyOptions options{
            platform::PROXY_TYPE_PROXY, "http=127.0.0.1:" + std::to_string(1000 + round), name};
        platform::ConnectionProxyOptions read;
        if (settings.SetConnectionProxy(name, options) != 0 ||
            settings.QueryConnectionProxy(name, read) != 0 || read != options) {
          ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
