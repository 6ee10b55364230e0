// The desktop back end against real GSettings (dconf) under a private session
// bus; values are set and checked from other processes with the gsettings tool.

#include <gtest/gtest.h>

#include "platform/internet_settings.h"
#include "tests/support/gsettings_tool.h"
#include "tests/support/private_session_bus.h"

namespace {

using platform::ConnectionProxyOptions;
using tovtest::DesktopProxyDump;
using tovtest::Gsettings;

class DesktopProxyTest : public ::testing::Test {
 protected:
  // False (the test returns) outside the private bus or without the schema.
  static bool Ready() {
    if (!tovtest::InPrivateSessionBus()) return false;
    if (!platform::DesktopProxySettingsInUse()) {
      ADD_FAILURE() << "GNOME's proxy schema is missing under the private bus";
      return false;
    }
    return true;
  }
};

TEST_F(DesktopProxyTest, SetOptionsReachTheDesktopAndReadBackExactly) {
  if (!Ready()) return;
  auto& settings = platform::SystemInternetSettings();
  const ConnectionProxyOptions ours{platform::PROXY_TYPE_PROXY,
                                    "http=127.0.0.1:8080;https=127.0.0.1:8080;socks=127.0.0.1:1080", "<local>"};
  ASSERT_EQ(settings.SetConnectionProxy("", ours), 0);
  ConnectionProxyOptions read;
  ASSERT_EQ(settings.QueryConnectionProxy("", read), 0);
  EXPECT_EQ(read, ours);

  EXPECT_EQ(Gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'\n");
  EXPECT_EQ(Gsettings({"get", "org.gnome.system.proxy.https", "host"}), "'127.0.0.1'\n");
  EXPECT_EQ(Gsettings({"get", "org.gnome.system.proxy.socks", "port"}), "1080\n");
  EXPECT_EQ(Gsettings({"get", "org.gnome.system.proxy", "ignore-hosts"}),
            "['localhost', '127.0.0.0/8', '::1']\n");
}

TEST_F(DesktopProxyTest, AChangeMadeOnTheDesktopIsWhatAQueryReports) {
  if (!Ready()) return;
  auto& settings = platform::SystemInternetSettings();
  ASSERT_EQ(settings.SetConnectionProxy("", {platform::PROXY_TYPE_PROXY, "proxy:3128", ""}), 0);
  Gsettings({"set", "org.gnome.system.proxy", "mode", "none"});
  ConnectionProxyOptions read;
  ASSERT_EQ(settings.QueryConnectionProxy("", read), 0);
  EXPECT_EQ(read, (ConnectionProxyOptions{platform::PROXY_TYPE_DIRECT, "proxy:3128", ""}));
}

TEST_F(DesktopProxyTest, SettingTheUsersOwnOptionsAgainPutsBackTheirDesktopExactly) {
  if (!Ready()) return;
  tovtest::SetUsersOwnDesktopProxy();
  const std::string before = DesktopProxyDump();

  auto& settings = platform::SystemInternetSettings();
  ConnectionProxyOptions users;
  ASSERT_EQ(settings.QueryConnectionProxy("", users), 0);
  EXPECT_EQ(users, (ConnectionProxyOptions{platform::PROXY_TYPE_DIRECT | platform::PROXY_TYPE_PROXY,
                                           "https=secure.corp:3128;ftp=files.corp", "*.corp;localhost"}));
  ASSERT_EQ(settings.SetConnectionProxy("", {platform::PROXY_TYPE_PROXY, "http=127.0.0.1:9000", "<local>"}), 0);
  EXPECT_NE(DesktopProxyDump(), before);
  ASSERT_EQ(settings.SetConnectionProxy("", users), 0);
  EXPECT_EQ(DesktopProxyDump(), before);
}

}  // namespace
