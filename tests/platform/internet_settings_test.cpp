/*
 * Checks how proxy options are translated into the GNOME desktop's proxy state and back, and how
 * they are stored for each connection. The mapping test works on values alone: options become a
 * desktop state, which is then turned back into options and passed through JSON. The other tests
 * go through the process-wide settings object and steer it with DBUS_SESSION_BUS_ADDRESS, so they
 * save that variable first and put it back afterwards.
 */
#include "platform/internet_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/gnome_proxy_settings.h"
#include "platform/ras.h"
#include "tests/support/sandbox.h"

namespace {

using platform::ConnectionProxyOptions;
using platform::gnome::DesktopProxyState;
using platform::gnome::HostPort;

constexpr std::uint32_t DIRECT = platform::PROXY_TYPE_DIRECT;
constexpr std::uint32_t PROXY = platform::PROXY_TYPE_PROXY;
constexpr std::uint32_t AUTO_URL = platform::PROXY_TYPE_AUTO_PROXY_URL;
constexpr std::uint32_t AUTO_DETECT = platform::PROXY_TYPE_AUTO_DETECT;

// The desktop's counterpart of the single bypass entry <local>: mapping expands it to these three
// hosts, and reading back folds them into <local> again.
const std::vector<std::string> kGnomeLocal = {"localhost", "127.0.0.0/8", "::1"};

// GNOME's defaults, as a fresh desktop shows them.
DesktopProxyState Defaults() {
  DesktopProxyState state;
  state.ignoreHosts = kGnomeLocal;
  // A port without a host. It has to survive the mapping when the options name no HTTP proxy,
  // which is why several cases expect {"", 8080}.
  state.http.port = 8080;
  return state;
}

TEST(DesktopMappingTest, EachFlagMapsToAModeAndReadsBackAsItsCanonicalForm) {
  struct Case {
    const char* name;
    ConnectionProxyOptions options;
    std::string autoconfigUrl;
    DesktopProxyState expected;  // mode, hosts and ignore list; the rest as Defaults()
    // Not always equal to options, because different flags can lead to the same desktop mode: 0
    // reads back as DIRECT, and PROXY alone as DIRECT | PROXY.
    ConnectionProxyOptions readBack;
  };
  auto state = [](std::string mode, std::vector<std::string> ignore, HostPort http, HostPort https,
                  HostPort ftp, HostPort socks) {
    DesktopProxyState s;
    s.mode = std::move(mode);
    s.ignoreHosts = std::move(ignore);
    s.http = http;
    s.https = https;
    s.ftp = ftp;
    s.socks = socks;
    return s;
  };
  const Case cases[] = {
      {"direct", {DIRECT, "", ""}, "", state("none", {}, {"", 8080}, {}, {}, {}), {DIRECT, "", ""}},
      {"nothing set reads as direct",
       {0, "", ""},
       "",
       state("none", {}, {"", 8080}, {}, {}, {}),
       {DIRECT, "", ""}},
      {"one proxy for all but SOCKS",
       {DIRECT | PROXY, "proxy.corp:3128", "<local>"},
       "",
       state("manual", kGnomeLocal, {"proxy.corp", 3128}, {"proxy.corp", 3128}, {"proxy.corp", 3128}, {}),
       {DIRECT | PROXY, "proxy.corp:3128", "<local>"}},
      {"this client's local proxies",
       {PROXY, "http=127.0.0.1:8080;https=127.0.0.1:8080;socks=127.0.0.1:1080", "<local>"},
       "",
       state("manual", kGnomeLocal, {"127.0.0.1", 8080}, {"127.0.0.1", 8080}, {}, {"127.0.0.1", 1080}),
       {DIRECT | PROXY, "http=127.0.0.1:8080;https=127.0.0.1:8080;socks=127.0.0.1:1080", "<local>"}},
      {"auto-detect with bypass entries",
       {DIRECT | AUTO_DETECT, "", "*.corp; 10.0.0.0/8;<local>"},
       "",
       state("auto", {"*.corp", "10.0.0.0/8", "localhost", "127.0.0.0/8", "::1"}, {"", 8080}, {}, {}, {}),
       {DIRECT | AUTO_DETECT, "", "*.corp;10.0.0.0/8;<local>"}},
      {"configuration script keeps the user's URL",
       {DIRECT | AUTO_URL, "", ""},
       "http://wpad.corp/proxy.pac",
       state("auto", {}, {"", 8080}, {}, {}, {}),
       {DIRECT | AUTO_URL, "", ""}},
      {"automatic settings win over a manual proxy",
       {DIRECT | PROXY | AUTO_DETECT, "proxy:81", ""},
       "",
       state("auto", {}, {"proxy", 81}, {"proxy", 81}, {"proxy", 81}, {}),
       {DIRECT | AUTO_DETECT, "proxy:81", ""}},
      {"types in any case, schemes and unknown types",
       {PROXY, "HTTP=http://web:80;Gopher=old:70;ftp=files;socks=[::1]:1080", ""},
       "",
       state("manual", {}, {"web", 80}, {}, {"files", 0}, {"[::1]", 1080}),
       {DIRECT | PROXY, "http=web:80;ftp=files;socks=[::1]:1080", ""}},
      {"a proxy text kept while the proxy is off",
       {DIRECT, "http=off:1", ""},
       "",
       state("none", {}, {"off", 1}, {}, {}, {}),
       {DIRECT, "http=off:1", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopProxyState current = Defaults();
    // The options in the table carry no script address, not even with AUTO_URL. The mapping must
    // therefore take it over from the current desktop state, or the user's own address would be
    // lost.
    current.autoconfigUrl = c.autoconfigUrl;
    DesktopProxyState expected = c.expected;
    expected.autoconfigUrl = c.autoconfigUrl;
    const DesktopProxyState mapped = platform::gnome::DesktopFromOptions(c.options, current);
    EXPECT_EQ(mapped.mode, expected.mode);
    EXPECT_EQ(mapped.ignoreHosts, expected.ignoreHosts);
    EXPECT_EQ(mapped.http, expected.http);
    EXPECT_EQ(mapped.https, expected.https);
    EXPECT_EQ(mapped.ftp, expected.ftp);
    EXPECT_EQ(mapped.socks, expected.socks);
    EXPECT_EQ(mapped.autoconfigUrl, c.autoconfigUrl);
    EXPECT_EQ(platform::gnome::OptionsFromDesktop(mapped), c.readBack);
    // Starts out empty, so whatever the JSON form leaves out shows up as a difference from the
    // mapped state.
    DesktopProxyState fromJson;
    ASSERT_TRUE(platform::gnome::DesktopStateFromJson(platform::gnome::DesktopStateToJson(mapped), fromJson));
    EXPECT_EQ(fromJson, mapped);
  }
}

// Without a session bus the store alone holds the options.
class InternetSettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    savedBus_ = bus ? std::optional<std::string>(bus) : std::nullopt;
    // No D-Bus transport has this name, so connecting fails. Merely unsetting the variable could
    // let a library find the session bus by itself and reach the real desktop.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  }
  void TearDown() override {
    savedBus_ ? setenv("DBUS_SESSION_BUS_ADDRESS", savedBus_->c_str(), 1)
              : unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

 private:
  // Empty when the variable was not set, so that TearDown removes it again instead of leaving an
  // empty value behind.
  std::optional<std::string> savedBus_;
};

TEST_F(InternetSettingsStoreTest, WhatIsSetReadsBackExactly) {
  auto& settings = platform::SystemInternetSettings();
  EXPECT_FALSE(platform::DesktopProxySettingsInUse());
  // Filled with values that no correct answer has, so a query that succeeds without writing its
  // result is noticed.
  ConnectionProxyOptions read{77, "x", "y"};
  ASSERT_EQ(settings.QueryConnectionProxy("", read), 0);
  EXPECT_EQ(read, (ConnectionProxyOptions{DIRECT, "", ""}));

  struct Case {
    std::string connection;
    ConnectionProxyOptions options;
  };
  // Unlike the desktop mapping, the store must not tidy anything: flags of 0 stay 0, and stray
  // spaces, empty entries and non-ASCII names and texts come back byte for byte.
  const Case cases[] = {
      {"", {DIRECT | PROXY | AUTO_DETECT, "proxy.corp:3128", "*.corp;<local>"}},
      {"", {0, "", ""}},
      {"", {PROXY, "http=127.0.0.1:8080;https=127.0.0.1:8080;socks=127.0.0.1:1080", "<local>"}},
      {"Office VPN", {DIRECT | AUTO_URL, " odd ;text;", "\xc3\xa9t\xc3\xa9;;"}},
      {"Dial-up \xe2\x98\x8e", {PROXY, "socks=10.0.0.1:1080", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection + " " + c.options.proxyServer);
    ASSERT_EQ(settings.SetConnectionProxy(c.connection, c.options), 0);
    ASSERT_EQ(settings.QueryConnectionProxy(c.connection, read), 0);
    EXPECT_EQ(read, c.options);
  }
  // Each connection keeps its own options.
  ASSERT_EQ(settings.QueryConnectionProxy("Office VPN", read), 0);
  EXPECT_EQ(read, cases[3].options);
  ASSERT_EQ(settings.QueryConnectionProxy("", read), 0);
  // The empty name was written three times, so its last case, index 2, counts; the two named
  // connections written later must not have touched it.
  EXPECT_EQ(read, cases[2].options);
  // The old element must be cleared even when there is nothing to list. Storing proxy options for
  // "Office VPN" has not made it a phone book entry; SetEntryProperties below does that.
  std::vector<std::string> entries{"stale"};
  EXPECT_EQ(settings.EnumPhoneBookEntries(entries), 0);
  EXPECT_TRUE(entries.empty());
  ASSERT_EQ(platform::SystemRemoteAccess().SetEntryProperties("Office VPN", {}), 0u);
  EXPECT_EQ(settings.EnumPhoneBookEntries(entries), 0);
  EXPECT_EQ(entries, std::vector<std::string>{"Office VPN"});
  // This is where dconf keeps its database, so its absence shows that none of the writes went to
  // the desktop settings.
  EXPECT_FALSE(std::filesystem::exists(tovtest::SandboxRoot() / "config/dconf"));
}

TEST(InternetSettingsDesktopTest, AWriteTheDesktopRefusesIsSeenWhenReadBack) {
  // A bus address that leads nowhere: dconf accepts the change, fails to hand it
  // on and drops it, as it does without a bus.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> savedBus = bus ? std::optional<std::string>(bus) : std::nullopt;
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tovtest::SandboxRoot() / "no-bus").string()).c_str(),
         1);
  const bool inUse = platform::DesktopProxySettingsInUse();
  if (inUse) {
    auto& settings = platform::SystemInternetSettings();
    const ConnectionProxyOptions ours{PROXY, "http=127.0.0.1:8080", "<local>"};
    // The dropped write still reports success, so a caller can notice it only by querying again,
    // as the next lines do.
    EXPECT_EQ(settings.SetConnectionProxy("", ours), 0);
    ConnectionProxyOptions read;
    ASSERT_EQ(settings.QueryConnectionProxy("", read), 0);
    EXPECT_NE(read, ours);
    EXPECT_EQ(read.flags, DIRECT);
  }
  savedBus ? setenv("DBUS_SESSION_BUS_ADDRESS", savedBus->c_str(), 1) : unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // GTEST_SKIP returns from the test, so it has to come after the bus address is restored.
  if (!inUse) GTEST_SKIP() << "the GNOME proxy schema is not installed";
}

}  // namespace
