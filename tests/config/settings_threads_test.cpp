#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "config/registry_functions.h"
#include "config/settings.h"
#include "platform/sync.h"
#include "tests/support/wait_for.h"

namespace {

// A reader that starts while another thread holds the settings mutex waits for
// it, so it sees what the holder wrote before letting go.
TEST(SettingsThreads, ReadersWaitForTheSettingsMutex) {
  ASSERT_TRUE(WriteRegistryDwordValue("Guarded", 1));
  std::atomic<bool> started = false;
  std::atomic<std::uint32_t> seen = 0;
  SettingsMutex().Lock();
  platform::Thread reader([&] {
    started = true;
    seen = ReadRegistryDwordValue("Guarded");
  });
  EXPECT_TRUE(tovtest::WaitFor([&] { return started.load(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(reader.Wait(std::chrono::milliseconds(200)));
  EXPECT_TRUE(WriteRegistryDwordValue("Guarded", 2));
  SettingsMutex().Unlock();
  EXPECT_TRUE(reader.Wait(std::chrono::seconds(60)));
  EXPECT_EQ(seen.load(), 2u);
}

// A save is one step for readers that take the mutex: they never see one port of
// a save beside the other port of the previous one.
TEST(SettingsThreads, ReadersNeverSeeHalfASave) {
  constexpr int kSaves = 30;
  std::atomic<int> saves = 0;
  platform::Thread writer([&] {
    for (int i = 0; i < kSaves; ++i) {
      int port = 1000 + i;
      bool reconnect = false;
      Settings::FromJson("{\"LocalHttpProxyPort\":" + std::to_string(port) +
                             ",\"LocalSocksProxyPort\":" + std::to_string(port) + "}",
                         reconnect);
      saves = i + 1;
    }
  });
  int mismatches = 0;
  while (saves.load() < kSaves) {
    {
      AutoMUTEX lock(SettingsMutex());
      if (Settings::LocalHttpProxyPort() != Settings::LocalSocksProxyPort()) {
        ++mismatches;
      }
    }
    std::this_thread::yield();
  }
  EXPECT_TRUE(writer.Wait(std::chrono::seconds(60)));
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(Settings::LocalSocksProxyPort(), 1000u + kSaves - 1);
}

}  // namespace
