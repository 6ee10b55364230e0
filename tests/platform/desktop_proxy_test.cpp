// The desktop back end against real GSettings (dconf) under a private session
// bus; values are set and checked from other processes with the gsettings tool.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <sstream>

#include "platform/internet_settings.h"
#include "platform/registry.h"
#include "tests/support/gsettings_tool.h"
#include "tests/support/private_session_bus.h"

namespace {

using platform::ConnectionProxyOptions;
using tovtest::DesktopProxyDump;
using tovtest::Gsettings;
using tovtest::StoredDesktopProxy;

// Gives the tests a common entry check. Each test returns at once when Ready is false, so outside
// the private bus it counts as passed without having checked anything.
class DesktopProxyTest : public ::testing::Test {
 protected:
  // False (the test returns) outside the private bus or without the schema.
  static bool Ready() {
    if (!tovtest::InPrivateSessionBus()) return false;
    if (!platform::DesktopProxySettingsInUse()) {
      // Records a failure but does not leave the function, so the false below is still needed to
      // stop the test.
      ADD_FAILURE() << "GNOME's proxy schema is missing under the private bus";
      return false;
    }
    return true;
  }
};

TEST_F(DesktopProxyTest, SetOptionsReachTheDesktopAndReadBackExactly) {
  if (!Ready()) return;
  auto& settings = platform::SystemInternetSettings();
  const ConnectionProxyOptions ours{
      platform::PROXY_TYPE_PROXY, "http=127.0.0.1:8080;https=127.0.0.1:8080;socks=127.0.0.1:1080", "<local>"};
  ASSERT_EQ(settings.SetConnectionProxy("", ours), 0);
  ConnectionProxyOptions read;
  ASSERT_EQ(settings.QueryConnectionProxy("", read), 0);
  // The options must come back as the same text, although the desktop keeps them split over
  // separate keys for mode, hosts, ports and exceptions, as the checks below show.
  EXPECT_EQ(read, ours);

  // The tool prints values in GVariant text form: strings in single quotes, numbers bare, each
  // followed by a newline.
  EXPECT_EQ(Gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'\n");
  EXPECT_EQ(Gsettings({"get", "org.gnome.system.proxy.https", "host"}), "'127.0.0.1'\n");
  EXPECT_EQ(Gsettings({"get", "org.gnome.system.proxy.socks", "port"}), "1080\n");
  // "<local>" has no direct counterpart on the desktop and is stored as these three entries; the
  // query above turned them back into "<local>".
  EXPECT_EQ(Gsettings({"get", "org.gnome.system.proxy", "ignore-hosts"}),
            "['localhost', '127.0.0.0/8', '::1']\n");
}

TEST_F(DesktopProxyTest, AChangeMadeOnTheDesktopIsWhatAQueryReports) {
  if (!Ready()) return;
  auto& settings = platform::SystemInternetSettings();
  ASSERT_EQ(settings.SetConnectionProxy("", {platform::PROXY_TYPE_PROXY, "proxy:3128", ""}), 0);
  // Changes the mode alone and leaves host and port in place. The query therefore reports direct
  // access but still names "proxy:3128".
  Gsettings({"set", "org.gnome.system.proxy", "mode", "none"});
  ConnectionProxyOptions read;
  ASSERT_EQ(settings.QueryConnectionProxy("", read), 0);
  EXPECT_EQ(read, (ConnectionProxyOptions{platform::PROXY_TYPE_DIRECT, "proxy:3128", ""}));
}

// Sets the client's own options over the user's and then the user's again, as a
// connection does; true when both were set.
bool SetOursThenTheUsers(const ConnectionProxyOptions& users) {
  auto& settings = platform::SystemInternetSettings();
  // The && keeps the order and stops early: the user's options are not set again if setting the
  // client's own failed.
  return settings.SetConnectionProxy("", {platform::PROXY_TYPE_PROXY, "http=127.0.0.1:9000", "<local>"}) ==
             0 &&
         settings.SetConnectionProxy("", users) == 0;
}

TEST_F(DesktopProxyTest, SettingTheUsersOwnOptionsAgainPutsBackTheirDesktopExactly) {
  if (!Ready()) return;
  tovtest::SetUsersOwnDesktopProxy();
  // Two snapshots, because equal visible values do not prove equal storage: a key written with its
  // default value looks the same as one never set.
  const std::string before = DesktopProxyDump();
  const std::string stored = StoredDesktopProxy();

  auto& settings = platform::SystemInternetSettings();
  ConnectionProxyOptions users;
  // The user's options are read before anything is overwritten, and this same value is what gets
  // set again below.
  ASSERT_EQ(settings.QueryConnectionProxy("", users), 0);
  EXPECT_EQ(users, (ConnectionProxyOptions{platform::PROXY_TYPE_DIRECT | platform::PROXY_TYPE_PROXY,
                                           "https=secure.corp:3128;ftp=files.corp", "*.corp;localhost"}));
  ASSERT_EQ(settings.SetConnectionProxy("", {platform::PROXY_TYPE_PROXY, "http=127.0.0.1:9000", "<local>"}),
            0);
  // Shows that the client's options really changed the desktop; without this, the comparison after
  // the restore would pass even if nothing had ever been written.
  EXPECT_NE(DesktopProxyDump(), before);
  ASSERT_EQ(settings.SetConnectionProxy("", users), 0);
  EXPECT_EQ(DesktopProxyDump(), before);
  // Keys the user never set show the defaults again and are not stored as values.
  EXPECT_EQ(StoredDesktopProxy(), stored);
  ConnectionProxyOptions read;
  ASSERT_EQ(settings.QueryConnectionProxy("", read), 0);
  EXPECT_EQ(read, users);
}

TEST_F(DesktopProxyTest, AnUntouchedDesktopIsLeftWithNothingStored) {
  if (!Ready()) return;
  const std::string before = DesktopProxyDump();
  // The test depends on starting with nothing stored, so values left behind by another test would
  // stop it here.
  ASSERT_EQ(StoredDesktopProxy(), "");
  ConnectionProxyOptions users;
  ASSERT_EQ(platform::SystemInternetSettings().QueryConnectionProxy("", users), 0);
  ASSERT_TRUE(SetOursThenTheUsers(users));
  EXPECT_EQ(DesktopProxyDump(), before);
  EXPECT_EQ(StoredDesktopProxy(), "");
}

TEST_F(DesktopProxyTest, TheUsersDesktopSeenByAnEarlierVersionStillComesBack) {
  if (!Ready()) return;
  tovtest::SetUsersOwnDesktopProxy();
  const std::string before = DesktopProxyDump();
  ConnectionProxyOptions users;
  ASSERT_EQ(platform::SystemInternetSettings().QueryConnectionProxy("", users), 0);
  // The copies of the user's desktop as an earlier version stored them: without
  // the list of unset keys.
  constexpr const char* kKey = "Software\\Internet Settings\\Connections";
  platform::RegistryValue seen;
  // Read after the query above, and later written back through the same variable, so that only its
  // data changes.
  ASSERT_EQ(platform::RegistryQueryValue(platform::Hive::CurrentUser, kKey, "SeenDesktopStates", &seen),
            platform::ERROR_SUCCESS);
  Json::Value copies;
  std::istringstream(seen.data) >> copies;
  // With no copies the loop below would do nothing and the test would prove nothing.
  ASSERT_FALSE(copies.empty());
  for (Json::Value& copy : copies) {
    Json::Value removed;
    // removeMember returns false when the member is absent, so this also confirms that each copy
    // had an "unset" list to lose.
    ASSERT_TRUE(copy["desktop"].removeMember("unset", &removed));
  }
  seen.data = Json::writeString(Json::StreamWriterBuilder(), copies);
  ASSERT_EQ(platform::RegistrySetValue(platform::Hive::CurrentUser, kKey, "SeenDesktopStates", seen),
            platform::ERROR_SUCCESS);

  ASSERT_TRUE(SetOursThenTheUsers(users));
  // Compares only what the desktop shows. Unlike the two tests above, it does not ask which keys
  // are stored, since the list of unset keys was taken out of the copies.
  EXPECT_EQ(DesktopProxyDump(), before);
}

}  // namespace
