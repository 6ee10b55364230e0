/*
 * Tests the system proxy code from the text it builds and parses, through the records it keeps in
 * the registry store, to the connections it changes. Most tests use a fixture that switches the
 * session bus off, so the live settings come from the store; failures that the store cannot be
 * made to show go through a fake back end. The life cycle has a fixed order: the start-up work
 * saves the user's settings, Apply records and sets the local proxies, and Revert puts the saved
 * copy back. A test therefore has to put the user's settings in place before the start-up work
 * runs.
 */
#include "proxy/system_proxy_settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <optional>
#include <ostream>

#include "config/registry_functions.h"
#include "platform/process.h"
#include "tests/proxy/fake_internet_settings.h"
#include "tests/support/log_lines.h"
#include "tests/support/sandbox.h"
#include "encoding/encoding.h"

namespace {

using platform::ConnectionProxyOptions;
using proxytest::FakeInternetSettings;
using proxytest::RecordingNotices;

// These are bits that combine with |, and they are stored as plain numbers: PROXY appears as 2 in
// the JSON test.
constexpr std::uint32_t DIRECT = platform::PROXY_TYPE_DIRECT;
constexpr std::uint32_t PROXY = platform::PROXY_TYPE_PROXY;
constexpr std::uint32_t AUTO_DETECT = platform::PROXY_TYPE_AUTO_DETECT;

// The text that the ports of SetPorts produce, in the order http, https, socks. Change the two
// together.
const std::wstring kOurs = L"http=127.0.0.1:8081;https=127.0.0.1:8081;socks=127.0.0.1:1080";
// Uses several flags, a server and a bypass list, so that a restore that loses one of them
// compares unequal.
const ConnectionProxyOptions kUsersOwn{DIRECT | PROXY | AUTO_DETECT, "proxy.corp:3128", "*.corp;<local>"};

// The fields a record is compared by.
struct Record {
  std::wstring name;
  std::uint32_t flags = 0;
  std::wstring proxy;
  std::wstring bypass;
  // Compares all four fields, which lets whole lists of records be checked with one EXPECT_EQ,
  // order included.
  bool operator==(const Record&) const = default;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failed comparison would show a
// record as raw bytes.
void PrintTo(const Record& r, std::ostream* out) {
  *out << "{" << WStringToUTF8(r.name) << ", " << r.flags << ", " << WStringToUTF8(r.proxy) << ", "
       << WStringToUTF8(r.bypass) << "}";
}

std::vector<Record> Records(const std::vector<ConnectionProxyInfo>& list) {
  std::vector<Record> records;
  for (const auto& info : list) records.push_back({info.connectionName, info.flags, info.proxy, info.bypass});
  return records;
}

// The third member is left empty because Record has no field for it; Records(Infos(x)) still gives
// back x.
std::vector<ConnectionProxyInfo> Infos(const std::vector<Record>& records) {
  std::vector<ConnectionProxyInfo> list;
  for (const auto& r : records) list.push_back({r.name, r.flags, L"", r.proxy, r.bypass});
  return list;
}

// The reader's result is ignored, so a missing value and an unreadable one both come back as an
// empty list. Reading also has a side effect: a document that cannot be parsed is replaced in the
// store.
std::vector<Record> Saved(const char* valueName) {
  std::vector<ConnectionProxyInfo> list;
  ReadRegistryProxyInfo(valueName, list);
  return Records(list);
}

// Keeps an absent value apart from one that holds empty text, which Saved cannot do.
std::string RawValue(const char* valueName) {
  std::string text;
  return ReadRegistryStringValue(valueName, text) ? text : "(missing)";
}

// The back end holds UTF-8 strings and the records wide ones, so options are converted before they
// are compared with what was saved.
Record FromOptions(const std::wstring& name, const ConnectionProxyOptions& options) {
  return {name, options.flags, UTF8ToWString(options.proxyServer), UTF8ToWString(options.proxyBypass)};
}

// The real store, without a session bus, so the desktop never takes part.
class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An unset variable is remembered as nullopt, apart from an empty one, so that TearDown can
    // unset it again instead of leaving an empty address behind.
    savedBus_ = bus ? std::optional<std::string>(bus) : std::nullopt;
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  }
  void TearDown() override {
    savedBus_ ? setenv("DBUS_SESSION_BUS_ADDRESS", savedBus_->c_str(), 1)
              : unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  static ConnectionProxyOptions LiveDefault() {
    ConnectionProxyOptions options;
    // ASSERT_EQ would not compile here, since it returns without a value. After a failed query the
    // caller gets whatever is in options, and the test is already marked as failed.
    EXPECT_EQ(platform::SystemInternetSettings().QueryConnectionProxy("", options), 0);
    return options;
  }
  static void SetLiveDefault(const ConnectionProxyOptions& options) {
    // A failure here leaves only this helper; the calling test runs on unless it checks for it.
    ASSERT_EQ(platform::SystemInternetSettings().SetConnectionProxy("", options), 0);
  }
  static void SetPorts(SystemProxySettings& settings) {
    settings.SetHttpProxyPort(8081);
    settings.SetHttpsProxyPort(8081);
    settings.SetSocksProxyPort(1080);
  }

 private:
  std::optional<std::string> savedBus_;
};

// A loopback listener on a given port.
class Listener {
 public:
  explicit Listener(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    int reuse = 1;
    // Lets the port be bound again while old connections on it are still closing. On Linux it does
    // not allow a second bind beside a socket that is listening, so a port in use still shows as
    // not bound.
    setsockopt(fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    // The constructor reports nothing itself: a failed socket, bind or listen ends up as Bound()
    // being false.
    bound_ = bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
             listen(fd_.Get(), 4) == 0;
  }
  bool Bound() const { return bound_; }

 private:
  platform::FileDescriptor fd_;
  bool bound_ = false;
};

TEST(ProxyTextTest, OnlyPortsAboveZeroMakeEntriesInOrder) {
  struct Case {
    int http, https, socks;
    std::wstring text;
  };
  // A port of 0 leaves its entry out, and a semicolon stands only between entries, so {0, 0, 1080}
  // gives no leading one.
  const Case cases[] = {
      {8080, 8080, 0, L"http=127.0.0.1:8080;https=127.0.0.1:8080"},
      {0, 0, 1080, L"socks=127.0.0.1:1080"},
      {1, 2, 3, L"http=127.0.0.1:1;https=127.0.0.1:2;socks=127.0.0.1:3"},
      {0, 0, 0, L""},
  };
  for (const auto& c : cases) {
    SystemProxySettings settings;
    settings.SetHttpProxyPort(c.http);
    settings.SetHttpsProxyPort(c.https);
    settings.SetSocksProxyPort(c.socks);
    EXPECT_EQ(settings.GetProxyText(), c.text);
  }
}

TEST_F(SystemProxyTest, ApplyWithoutPortsTouchesNothing) {
  FakeInternetSettings fake;
  SystemProxySettings settings({&fake, nullptr});
  EXPECT_FALSE(settings.Apply(false));
  EXPECT_FALSE(settings.IsApplied());
  EXPECT_TRUE(fake.setCalls.empty());
  // The value must not exist at all, which is stricter than an empty list, so the store must not
  // hold one from an earlier Apply.
  EXPECT_EQ(RawValue(kTovraneProxyInfoValue), "(missing)");
}

TEST_F(SystemProxyTest, ApplyPointsAtTheLocalPortsAndRevertPutsTheUsersSettingsBack) {
  // Has to come before the start-up work, which saves whatever is live at that moment as the
  // user's own.
  SetLiveDefault(kUsersOwn);
  DoStartupSystemProxyWork();
  EXPECT_EQ(Saved(kNativeProxyInfoValue), (std::vector<Record>{FromOptions(L"", kUsersOwn)}));

  SystemProxySettings settings;
  SetPorts(settings);
  ASSERT_TRUE(settings.Apply(false));
  EXPECT_TRUE(settings.IsApplied());
  // Apply does not add to the user's flags but replaces them: DIRECT and AUTO_DETECT are gone and
  // PROXY alone remains.
  const Record ours{L"", PROXY, kOurs, L"<local>"};
  EXPECT_EQ(FromOptions(L"", LiveDefault()), ours);
  EXPECT_EQ(Saved(kTovraneProxyInfoValue), std::vector<Record>{ours});
  EXPECT_EQ(GetTovraneDefaultHttpsProxy(), L"127.0.0.1:8081");

  ASSERT_TRUE(settings.Revert());
  EXPECT_FALSE(settings.IsApplied());
  EXPECT_EQ(LiveDefault(), kUsersOwn);
  // Revert writes an empty list and does not delete the value. The raw text is compared because
  // Saved would read both the same way.
  EXPECT_EQ(RawValue(kTovraneProxyInfoValue), "{\"proxies\":[]}\n");
  // A second Revert has nothing left to undo; it still reports success and leaves the live
  // settings as they are.
  EXPECT_TRUE(settings.Revert());
  EXPECT_EQ(LiveDefault(), kUsersOwn);
}

TEST_F(SystemProxyTest, TheSkipSettingRecordsButChangesNothingWhereItMayBeHonoured) {
  SetLiveDefault(kUsersOwn);
  DoStartupSystemProxyWork();
  ASSERT_TRUE(WriteRegistryDwordValue("SkipProxySettings", 1));
  // With allowSkip true the setting is honoured and the live proxy stays the user's; with false
  // the same setting is ignored and the proxy is applied.
  for (bool allowSkip : {true, false}) {
    SCOPED_TRACE(allowSkip);
    SystemProxySettings settings;
    SetPorts(settings);
    ASSERT_TRUE(settings.Apply(allowSkip));
    EXPECT_EQ(settings.IsApplied(), !allowSkip);
    EXPECT_EQ(LiveDefault() == kUsersOwn, allowSkip);
    // The record is written in both passes, even when the live settings were not touched. Revert
    // must clear it either way, or the second pass would start from a leftover.
    EXPECT_EQ(Saved(kTovraneProxyInfoValue), (std::vector<Record>{{L"", PROXY, kOurs, L"<local>"}}));
    ASSERT_TRUE(settings.Revert());
    EXPECT_EQ(LiveDefault(), kUsersOwn);
    EXPECT_TRUE(Saved(kTovraneProxyInfoValue).empty());
  }
}

TEST_F(SystemProxyTest, TheNextStartRepairsARunThatEndedWhileApplied) {
  struct Case {
    const char* name;
    std::optional<ConnectionProxyOptions> saved;  // "NativeProxyInfo" left by that run
    ConnectionProxyOptions restored;
  };
  const Case cases[] = {
      {"the user's own settings are put back", kUsersOwn, kUsersOwn},
      // Nothing tells what the user had: a connection left on dead local ports is
      // worse than one without a proxy.
      {"without a saved copy the proxy is switched off", std::nullopt, {DIRECT, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.saved) {
      ASSERT_TRUE(WriteRegistryProxyInfo(kNativeProxyInfoValue, Infos({FromOptions(L"", *c.saved)})));
    } else {
      // Writes an empty list over the copy that the first case left in the same store.
      ASSERT_TRUE(WriteRegistryProxyInfo(kNativeProxyInfoValue, {}));
    }
    // Builds the state of a run that ended while applied: the local proxies are live and also
    // recorded as applied. The start-up work below finds both.
    const ConnectionProxyOptions ours{PROXY, WStringToUTF8(kOurs), "<local>"};
    ASSERT_TRUE(WriteRegistryProxyInfo(kTovraneProxyInfoValue, Infos({FromOptions(L"", ours)})));
    SetLiveDefault(ours);

    DoStartupSystemProxyWork();
    EXPECT_EQ(LiveDefault(), c.restored);
    EXPECT_TRUE(Saved(kTovraneProxyInfoValue).empty());
    // The copy is saved after the repair, so it holds the restored settings and not the local
    // ports. In the second case the empty list thus becomes a record with DIRECT and no proxy.
    EXPECT_EQ(Saved(kNativeProxyInfoValue), (std::vector<Record>{FromOptions(L"", c.restored)}));
  }
}

TEST_F(SystemProxyTest, SavedSettingsOfAStaleLocalProxyAreReplacedByNoProxy) {
  // A port of the stale range that is free now, for the cases where nothing listens.
  int freePort = 0;
  // Stops at the first port that can be bound. The temporary Listener ends with the condition, as
  // the rows without a listener need the port free again.
  for (int port = 8080; port <= 8090 && freePort == 0; ++port) {
    if (Listener(port).Bound()) freePort = port;
  }
  ASSERT_NE(freePort, 0) << "every port from 8080 to 8090 is taken";
  struct Case {
    const char* name;
    std::string proxy;
    bool listening;
    bool cleared;
  };
  const std::string freeText = "127.0.0.1:" + std::to_string(freePort);
  const Case cases[] = {
      {"nothing listens", "http=" + freeText + ";https=" + freeText, false, true},
      {"something listens", "http=" + freeText + ";https=" + freeText, true, false},
      {"a port outside 8080 to 8090", "https=127.0.0.1:8079", false, false},
      {"another host", "https=localhost:" + std::to_string(freePort), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInternetSettings fake;
    fake.entries = {"Office VPN"};
    const ConnectionProxyOptions stale{DIRECT | PROXY, c.proxy, "<local>"};
    fake.stored[""] = stale;
    fake.stored["Office VPN"] = stale;
    // Being optional, the listener exists only in the row that asks for it, and it lives until the
    // end of the pass, so the port is still open during the start-up work.
    std::optional<Listener> listener;
    if (c.listening) {
      listener.emplace(freePort);
      ASSERT_TRUE(listener->Bound());
    }
    DoStartupSystemProxyWork({&fake, nullptr});
    const Record kept{L"", stale.flags, UTF8ToWString(stale.proxyServer), L"<local>"};
    // Entries come before the default connection. A cleared record has flags 0, not DIRECT, and
    // loses its bypass list too.
    const std::vector<Record> expected =
        c.cleared ? std::vector<Record>{{L"Office VPN", 0, L"", L""}, {L"", 0, L"", L""}}
                  : std::vector<Record>{{L"Office VPN", kept.flags, kept.proxy, kept.bypass}, kept};
    EXPECT_EQ(Saved(kNativeProxyInfoValue), expected);
    // The live settings stay until the next revert puts the saved copy in place.
    EXPECT_EQ(fake.stored[""], stale);
    EXPECT_TRUE(fake.setCalls.empty());
  }
}

TEST_F(SystemProxyTest, SettingsThatCannotBeReadAtStartupLeaveTheSavedCopyAlone) {
  ASSERT_TRUE(WriteRegistryProxyInfo(kNativeProxyInfoValue, Infos({FromOptions(L"", kUsersOwn)})));
  FakeInternetSettings fake;
  // Only the query for the default connection fails, with the fake's code 5, which then appears in
  // the log line.
  fake.failingQueries = {""};
  tovtest::LogLines log;
  DoStartupSystemProxyWork({&fake, nullptr});
  EXPECT_EQ(Saved(kNativeProxyInfoValue), (std::vector<Record>{FromOptions(L"", kUsersOwn)}));
  // A lower bound, so the start-up work may query more than once.
  EXPECT_GE(log.Count(L"InternetQueryOption error: 5"), 1);
}

TEST_F(SystemProxyTest, ReadBackFailuresWarnForEntriesAndFailForTheDefault) {
  struct Case {
    const char* name;
    std::set<std::string> ignored;
    std::set<std::string> failing;
    bool result;
    std::vector<std::string> setCalls;
    std::vector<std::pair<std::string, std::string>> notices;
    std::wstring line;
  };
  // An ignored set reports success, so only reading the setting back shows the loss. For an entry
  // that costs a warning and the result stays true; for the default it is an error and the result
  // is false. A call that fails outright ends the walk at once: after "Office" neither "Home" nor
  // the default is set, and no notice is sent.
  const Case cases[] = {
      {"an entry that does not read back",
       {"Office"},
       {},
       true,
       {"Office", "Home", ""},
       {{"SystemProxySettings::SetProxyWarning", "Office"}},
       L"SetCurrentSystemConnectionsProxy:348: failed to verify proxy setting for non-default connection: "
       L"Office"},
      {"the default that does not read back",
       {""},
       {},
       false,
       {"Office", "Home", ""},
       {{"SystemProxySettings::SetProxyError", ""}},
       L"SetCurrentSystemConnectionsProxy:340: failed to verify proxy setting for default connection"},
      {"a setting call that fails", {}, {"Office"}, false, {"Office"}, {}, L"InternetSetOption error: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInternetSettings fake;
    fake.ignoredSets = c.ignored;
    fake.failingSets = c.failing;
    RecordingNotices notices;
    tovtest::LogLines log;
    // The default stands last, so the walk has already set both entries when it gets there.
    const auto list = Infos({{L"Office", PROXY, kOurs, L"<local>"},
                             {L"Home", PROXY, kOurs, L"<local>"},
                             {L"", PROXY, kOurs, L"<local>"}});
    EXPECT_EQ(SetCurrentSystemConnectionsProxy(list, {&fake, &notices}), c.result);
    EXPECT_EQ(fake.setCalls, c.setCalls);
    EXPECT_EQ(notices.notices, c.notices);
    // The expected text includes the function name and the digits, so a change to the message in
    // the product needs the same change here.
    EXPECT_EQ(log.Count(c.line), 1);
  }
  // An empty list is a success that makes no set call.
  FakeInternetSettings untouched;
  EXPECT_TRUE(SetCurrentSystemConnectionsProxy({}, {&untouched, nullptr}));
  EXPECT_TRUE(untouched.setCalls.empty());
}

TEST_F(SystemProxyTest, ConnectionsAreListedEntriesFirstAndEnumerationFailuresShrinkTheList) {
  struct Case {
    const char* name;
    int enumError;
    std::set<std::string> failingQueries;
    bool result;
    std::vector<std::wstring> names;
    std::wstring line;
  };
  // A failed enumeration only shortens the list to the default connection and still returns true,
  // while one failed query gives false and no records at all. The entry with the symbol checks the
  // conversion from UTF-8: bytes e2 98 8e become U+260E.
  const Case cases[] = {
      {"all connections", 0, {}, true, {L"Office", L"Home \u260e", L""}, L""},
      {"enumeration fails", 632, {}, true, {L""}, L"failed to enumerate RAS connections (632)"},
      {"a query fails", 0, {"Office"}, false, {}, L"InternetQueryOption error: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInternetSettings fake;
    fake.entries = {"Office", "Home \xe2\x98\x8e"};
    fake.enumError = c.enumError;
    fake.failingQueries = c.failingQueries;
    tovtest::LogLines log;
    // Starts with one element, which the call must drop; otherwise the names would not match in
    // any row.
    std::vector<ConnectionProxyInfo> list(1);
    EXPECT_EQ(GetCurrentSystemConnectionsProxyInfo(list, {&fake, nullptr}), c.result);
    std::vector<std::wstring> names;
    for (const auto& info : list) names.push_back(info.connectionName);
    EXPECT_EQ(names, c.names);
    if (!c.line.empty()) {
      EXPECT_EQ(log.Count(c.line), 1);
    }
  }
}

TEST_F(SystemProxyTest, AFailedApplyIsPutBackByTheRevertOfTheTearDown) {
  FakeInternetSettings fake;
  fake.entries = {"Office"};
  fake.stored["Office"] = kUsersOwn;
  fake.stored[""] = kUsersOwn;
  // Runs while sets still work and both connections hold the user's settings, so that the saved
  // copy has something to put back.
  DoStartupSystemProxyWork({&fake, nullptr});
  fake.ignoredSets = {""};
  SystemProxySettings settings({&fake, nullptr});
  SetPorts(settings);
  // "Office" is set first and takes the local proxy; then the write for the default is dropped and
  // Apply returns false. Apply does not undo the first step, so the caller must still call Revert.
  EXPECT_FALSE(settings.Apply(false));
  EXPECT_EQ(fake.stored["Office"].proxyServer, WStringToUTF8(kOurs));

  // Revert reads its writes back as well, so the default has to accept them again.
  fake.ignoredSets.clear();
  ASSERT_TRUE(settings.Revert());
  EXPECT_EQ(fake.stored["Office"], kUsersOwn);
  EXPECT_EQ(fake.stored[""], kUsersOwn);
  EXPECT_TRUE(Saved(kTovraneProxyInfoValue).empty());
}

// Stays outside the fixture because it needs a bus address of its own. The address is not put back
// afterwards and remains set for the rest of the process.
TEST(SystemProxyDesktopTest, ADesktopThatDropsTheWriteFailsTheApplyWithTheErrorNotice) {
  // dconf with a bus address that leads nowhere takes the change and drops it.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tovtest::SandboxRoot() / "no-bus").string()).c_str(),
         1);
  if (!platform::DesktopProxySettingsInUse()) GTEST_SKIP() << "the GNOME proxy schema is not installed";
  DoStartupSystemProxyWork();
  RecordingNotices notices;
  SystemProxySettings settings({&platform::SystemInternetSettings(), &notices});
  settings.SetHttpProxyPort(8081);
  tovtest::LogLines log;
  EXPECT_FALSE(settings.Apply(false));
  EXPECT_EQ(notices.notices,
            (std::vector<std::pair<std::string, std::string>>{{"SystemProxySettings::SetProxyError", ""}}));
  EXPECT_EQ(
      log.Count(
          L"SetCurrentSystemConnectionsProxy:340: failed to verify proxy setting for default connection"),
      1);
  // Nothing reached the desktop, so putting the user's settings back succeeds.
  EXPECT_TRUE(settings.Revert());
  EXPECT_TRUE(Saved(kTovraneProxyInfoValue).empty());
}

TEST_F(SystemProxyTest, TheSavedDocumentIsCompactSortedJson) {
  ASSERT_TRUE(WriteRegistryProxyInfo(
      "Probe", Infos({{L"Caf\u00e9", 3, L"a:1", L"<local>"}, {L"", PROXY, L"http=127.0.0.1:1", L""}})));
  // Compared byte for byte: keys in alphabetical order, no spaces, a newline at the end, and the
  // accented letter as the UTF-8 bytes c3 a9.
  EXPECT_EQ(RawValue("Probe"),
            "{\"proxies\":[{\"bypass\":\"<local>\",\"flags\":3,\"name\":\"Caf\xc3\xa9\",\"proxy\":\"a:1\"},"
            "{\"bypass\":\"\",\"flags\":2,\"name\":\"\",\"proxy\":\"http=127.0.0.1:1\"}]}\n");
  EXPECT_EQ(Saved("Probe"), (std::vector<Record>{{L"Caf\u00e9", 3, L"a:1", L"<local>"},
                                                 {L"", PROXY, L"http=127.0.0.1:1", L""}}));
}

TEST_F(SystemProxyTest, UnreadableSavedDocumentsAreLoggedAndCleared) {
  struct Case {
    const char* name;
    std::string stored;
    std::vector<Record> read;
    std::wstring linePrefix;  // empty: no line
  };
  // Comments and missing keys are accepted, with 0 or empty text filled in. Text that does not
  // parse and a value of the wrong type take different paths, each with its own log line, and both
  // yield no records.
  const Case cases[] = {
      {"empty text", "", {}, L""},
      {"no proxies", "{}", {}, L""},
      {"comments and missing keys", "{\"proxies\":[/* x */{\"name\":\"n\"}]}", {{L"n", 0, L"", L""}}, L""},
      {"not JSON", "{proxies", {}, L"ReadRegistryProxyInfo:784 - JSON parse error: "},
      {"flags of the wrong kind",
       "{\"proxies\":[{\"flags\":\"three\"}]}",
       {},
       L"ReadRegistryProxyInfo:805: JSON parse exception: "},
      {"proxies of the wrong kind", "[1]", {}, L"ReadRegistryProxyInfo:805: JSON parse exception: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool tooLarge = false;
    ASSERT_TRUE(WriteRegistryStringValue("Probe", c.stored, tooLarge));
    tovtest::LogLines log;
    // This read also rewrites an unreadable document, so the check of the raw value must come
    // after it.
    EXPECT_EQ(Saved("Probe"), c.read);
    int prefixed = 0;
    for (const auto& line : log.Lines())
      prefixed += !c.linePrefix.empty() && line.rfind(c.linePrefix, 0) == 0;
    // Exactly one line per bad document; rows without a prefix count 0 by construction.
    EXPECT_EQ(prefixed, c.linePrefix.empty() ? 0 : 1);
    // A document that could be read stays as it was, comments included; the others are replaced by
    // an empty list.
    EXPECT_EQ(RawValue("Probe"), c.linePrefix.empty() ? c.stored : "{\"proxies\":[]}\n");
  }
  EXPECT_TRUE(Saved("Missing").empty());
}

TEST_F(SystemProxyTest, TheDefaultConnectionsProxyIsTakenApart) {
  struct Case {
    std::uint32_t flags;
    std::wstring proxy;
    ProxyHostPorts parts;
    std::wstring https;
  };
  // A bare host:port serves all three protocols. Without the PROXY flag the text is ignored, and
  // an entry without a colon yields nothing. Protocol names are case-sensitive, so "HTTPS=x:1" is
  // passed over for "https=h:44x5", whose port is read up to the first non-digit and gives 44. An
  // empty port reads as 0, and the joined text is then the host alone.
  const Case cases[] = {
      {PROXY,
       L"proxy.corp:3128",
       {L"proxy.corp", 3128, L"proxy.corp", 3128, L"proxy.corp", 3128},
       L"proxy.corp:3128"},
      {DIRECT | PROXY, L"http=a:1;https=b:2;socks=c:3", {L"a", 1, L"b", 2, L"c", 3}, L"b:2"},
      {DIRECT, L"http=a:1", {}, L""},
      {PROXY, L"proxy", {}, L""},
      {PROXY, L"https=h", {}, L""},
      {PROXY, L"ftp=f:21;HTTPS=x:1;https=h:44x5", {L"", 0, L"h", 44, L"", 0}, L"h:44"},
      {PROXY, L"http=:8080;https=h:", {L"", 8080, L"h", 0, L"", 0}, L"h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WStringToUTF8(c.proxy));
    // "Other" comes first and has a proxy of its own, so the test fails if the first record is
    // taken instead of the default.
    ASSERT_TRUE(WriteRegistryProxyInfo(
        kNativeProxyInfoValue, Infos({{L"Other", PROXY, L"o:9", L""}, {L"", c.flags, c.proxy, L""}})));
    const ProxyHostPorts parts = GetNativeDefaultProxyInfo();
    EXPECT_EQ(parts.httpHost, c.parts.httpHost);
    EXPECT_EQ(parts.httpPort, c.parts.httpPort);
    EXPECT_EQ(parts.httpsHost, c.parts.httpsHost);
    EXPECT_EQ(parts.httpsPort, c.parts.httpsPort);
    EXPECT_EQ(parts.socksHost, c.parts.socksHost);
    EXPECT_EQ(parts.socksPort, c.parts.socksPort);
    EXPECT_EQ(GetNativeDefaultHttpsProxy(), c.https);
  }
}

TEST_F(SystemProxyTest, SanitisedRecordsKeepTheShapeButNotTheNames) {
  ASSERT_TRUE(WriteRegistryProxyInfo(
      kNativeProxyInfoValue,
      Infos({{L"Office VPN", DIRECT | PROXY, L"http=10.1.2.3:8080;https=https://proxy.corp:443",
              L"*.corp;<local>"},
             {L"", DIRECT | AUTO_DETECT,
              L"LocalHost:8080;[fe80::1]:3128;intranet:80;noport;ftp=FTP://x-y.z:21", L"<local>"}})));
  const auto sanitized = GetSanitizedNativeProxyInfo();
  // Stops the test before the indexing below if a record is missing.
  ASSERT_EQ(sanitized.size(), 2u);
  EXPECT_EQ(sanitized[0].connectionName, L"[REDACTED]");
  EXPECT_EQ(sanitized[0].proxy, L"http=[IPV4]:8080;https=[FQDN]https://:443");
  // Only <local> is kept as it stands, and each item is followed by a semicolon, the last one too.
  EXPECT_EQ(sanitized[0].bypass, L"[REDACTED];<local>;");
  EXPECT_EQ(sanitized[0].flagsText, L"PROXY_TYPE_DIRECT|PROXY_TYPE_PROXY");
  EXPECT_EQ(sanitized[1].connectionName, L"");
  // LocalHost is recognised whatever its case, a name without a dot is [NONFQDN], and an item
  // without a port is [UNMATCHED].
  EXPECT_EQ(sanitized[1].proxy, L"[LOCALHOST]:8080;[IPV6]:3128;[NONFQDN]:80;[UNMATCHED];ftp=[FQDN]FTP://:21");
  EXPECT_EQ(sanitized[1].bypass, L"<local>;");
  EXPECT_EQ(sanitized[1].flagsText, L"PROXY_TYPE_DIRECT|PROXY_TYPE_AUTO_DETECT");
}

}  // namespace
