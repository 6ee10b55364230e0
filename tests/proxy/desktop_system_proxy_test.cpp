// The system proxy settings on a real desktop: GSettings (dconf) under a private
// session bus, checked with the gsettings tool from other processes.

#include <gtest/gtest.h>

#include "proxy/system_proxy_settings.h"
#include "tests/support/gsettings_tool.h"
#include "tests/support/private_session_bus.h"

namespace {

using tovtest::Gsettings;

TEST(DesktopSystemProxyTest, ApplyPointsTheDesktopAtTheLocalProxiesAndRevertRestoresItExactly) {
  if (!tovtest::InPrivateSessionBus()) return;
  ASSERT_TRUE(platform::DesktopProxySettingsInUse());
  tovtest::SetUsersOwnDesktopProxy();
  const std::string usersDesktop = tovtest::DesktopProxyDump();
  const std::string usersStoredKeys = tovtest::StoredDesktopProxy();
  DoStartupSystemProxyWork();

  SystemProxySettings settings;
  settings.SetHttpProxyPort(8081);
  settings.SetHttpsProxyPort(8081);
  settings.SetSocksProxyPort(1080);
  ASSERT_TRUE(settings.Apply(false));
  EXPECT_EQ(Gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'\n");
  EXPECT_EQ(Gsettings({"get", "org.gnome.system.proxy.https", "host"}), "'127.0.0.1'\n");
  EXPECT_EQ(Gsettings({"get", "org.gnome.system.proxy.https", "port"}), "8081\n");
  EXPECT_EQ(Gsettings({"get", "org.gnome.system.proxy.socks", "port"}), "1080\n");
  EXPECT_EQ(Gsettings({"get", "org.gnome.system.proxy.ftp", "host"}), "''\n");

  ASSERT_TRUE(settings.Revert());
  EXPECT_EQ(tovtest::DesktopProxyDump(), usersDesktop);
  // The keys the user left at their defaults are reset, not stored at those values.
  EXPECT_EQ(tovtest::StoredDesktopProxy(), usersStoredKeys);
}

}  // namespace
