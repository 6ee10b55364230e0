/*
 * Tests the Settings functions against the real settings key. JSON text such as the page sends
 * goes through Save into Settings::FromJson, which either refuses the whole text or stores its
 * values and reports whether a reconnect is needed; the results are read back through the getters,
 * through ToJson, or with Stored as raw values. Plant puts in values that FromJson would not
 * write. Several tests need an empty store at their start, for example those that count the stored
 * values or expect nothing but defaults.
 */
#include "config/settings.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/registry_functions.h"
#include "diagnostics/log.h"
#include "encoding/encoding.h"
#include "platform/data_protection.h"
#include "tests/config/raw_values.h"
#include "tests/support/log_lines.h"

namespace {

using configtest::DwordValue;
using configtest::Plant;
using configtest::Stored;
using configtest::TextValue;
using platform::RegistryValue;

// Turns a flag into text so that getters of different types fit the one std::function signature of
// the table below.
std::string Flag(bool value) { return value ? "1" : "0"; }

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream stream(text);
  EXPECT_TRUE(Json::parseFromStream(builder, stream, &value, &errors)) << errors;
  return value;
}

// An empty indentation gives one line without spaces, and JsonCpp keeps object members sorted by
// name. Two equal objects therefore give equal text, whatever order their members were set in.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

bool Save(const std::string& json, bool& reconnect) { return Settings::FromJson(json, reconnect); }

// The settings JSON without its "defaults", as the page sends it back.
std::string PageJson() {
  Json::Value json = Settings::ToJson();
  json.removeMember("defaults");
  return Compact(json);
}

bool LogHas(const tovtest::LogLines& log, const std::wstring& line) { return log.Count(line) > 0; }

TEST(Settings, GettersApplyTheirDefaultsAndRanges) {
  struct Case {
    const char* valueName;
    std::optional<RegistryValue> stored;
    // Called after the row's value is in place, so it reads the store at that moment and not while
    // the table is built.
    std::function<std::string()> getter;
    std::string expected;
  };
  auto splitTunnel = [] { return Flag(Settings::SplitTunnel()); };
  auto transport = [] { return WStringToUTF8(Settings::Transport()); };
  auto httpPort = [] { return std::to_string(Settings::LocalHttpProxyPort()); };
  auto socksPort = [] { return std::to_string(Settings::LocalSocksProxyPort()); };
  auto upstreamPort = [] { return std::to_string(Settings::UpstreamProxyPort()); };
  // A flag is true for any non-zero number, here 5. Transport is matched exactly, so "vpn" and
  // "VPN " fall back to the default. Ports above 65535 read as 0 and are not cut to sixteen bits:
  // 70000 would otherwise give 4464, and 0xFFFFFFFF would give 65535. The last row plants nothing,
  // as the proxy type is "https" without any setting.
  const std::vector<Case> cases = {
      {"SplitTunnel", std::nullopt, splitTunnel, "0"},
      {"SplitTunnel", DwordValue(5), splitTunnel, "1"},
      {"SplitTunnel", TextValue("1"), splitTunnel, "0"},
      {"DisableTimeouts", std::nullopt, [] { return Flag(Settings::DisableTimeouts()); }, "0"},
      {"DisableTimeouts", DwordValue(1), [] { return Flag(Settings::DisableTimeouts()); }, "1"},
      {"SSHParentProxySkip", DwordValue(1), [] { return Flag(Settings::SkipUpstreamProxy()); }, "1"},
      {"SSHParentProxySkip", std::nullopt, [] { return Flag(Settings::SkipUpstreamProxy()); }, "0"},
      {"SystrayMinimize", DwordValue(1), [] { return Flag(Settings::SystrayMinimize()); }, "1"},
      {"SystrayMinimize", std::nullopt, [] { return Flag(Settings::SystrayMinimize()); }, "0"},
      {"Transport", std::nullopt, transport, "CoreTransport"},
      {"Transport", TextValue("VPN"), transport, "VPN"},
      {"Transport", TextValue("vpn"), transport, "CoreTransport"},
      {"Transport", TextValue("VPN "), transport, "CoreTransport"},
      {"Transport", TextValue("Other"), transport, "CoreTransport"},
      {"Transport", DwordValue(1), transport, "CoreTransport"},
      {"LocalHTTPProxyPort", std::nullopt, httpPort, "0"},
      {"LocalHTTPProxyPort", DwordValue(8080), httpPort, "8080"},
      {"LocalHTTPProxyPort", DwordValue(65535), httpPort, "65535"},
      {"LocalHTTPProxyPort", DwordValue(65536), httpPort, "0"},
      {"LocalHTTPProxyPort", DwordValue(0xFFFFFFFF), httpPort, "0"},
      {"LocalHTTPProxyPort", TextValue("8080"), httpPort, "0"},
      {"LocalSOCKSProxyPort", DwordValue(1080), socksPort, "1080"},
      {"LocalSOCKSProxyPort", DwordValue(70000), socksPort, "0"},
      {"SSHParentProxyPort", DwordValue(3128), upstreamPort, "3128"},
      {"SSHParentProxyPort", DwordValue(65536), upstreamPort, "0"},
      {"EgressRegion", std::nullopt, [] { return Settings::EgressRegion(); }, ""},
      {"EgressRegion", TextValue("CA"), [] { return Settings::EgressRegion(); }, "CA"},
      {"EgressRegion", DwordValue(1), [] { return Settings::EgressRegion(); }, ""},
      {"UICookies", TextValue("a=b; c"), [] { return Settings::UICookies(); }, "a=b; c"},
      {"UIWindowPlacement", TextValue("{}"), [] { return Settings::UIWindowPlacement(); }, "{}"},
      {"UIWindowPlacement", std::nullopt, [] { return Settings::UIWindowPlacement(); }, ""},
      {"SSHParentProxyHostname", std::nullopt, [] { return Settings::UpstreamProxyFullHostname(); }, ""},
      {"Unrelated", std::nullopt, [] { return Settings::UpstreamProxyType(); }, "https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.valueName) + " expecting " + c.expected);
    if (c.stored) {
      Plant(c.valueName, *c.stored);
    } else {
      // Rows share value names, so a missing value has to be made missing: SSHParentProxySkip is
      // planted as 1 in one row and expected to be absent in the next.
      platform::RegistryDeleteValue(platform::Hive::CurrentUser, kRegistrySettingsKey, c.valueName);
    }
    EXPECT_EQ(c.getter(), c.expected);
  }
}

TEST(Settings, InitializeCreatesTheSkipValuesOnlyWhereMissing) {
  // Three starting states: a valid number, which must survive, a text in place of a number, and
  // SkipProxySettings, which is missing.
  Plant("SkipBrowser", DwordValue(1));
  Plant("SkipAutoConnect", TextValue("1"));
  Settings::Initialize();
  EXPECT_EQ(Stored("SkipBrowser")->data, DwordValue(1).data);
  EXPECT_EQ(Stored("SkipProxySettings")->data, DwordValue(0).data);
  // A value of the wrong type is no setting at all, so it is replaced.
  EXPECT_EQ(Stored("SkipAutoConnect")->type, platform::RegistryType::Dword);
  EXPECT_EQ(ReadRegistryDwordValue("SkipAutoConnect"), 0u);

  std::vector<std::string> names;
  ASSERT_EQ(platform::RegistryEnumValues(platform::Hive::CurrentUser, kRegistrySettingsKey, &names),
            platform::ERROR_SUCCESS);
  // Initialize may create the three skip values and nothing else; the count holds only if the
  // store was empty before.
  EXPECT_EQ(names.size(), 3u);
}

TEST(Settings, ToJsonGivesNumbersTextsAndTheDefaults) {
  Json::Value json = Settings::ToJson();
  // The expected text lists the members in sorted order, as Compact writes them. The transport
  // appears as the number VPN, not as the text that is stored.
  EXPECT_EQ(Compact(json["defaults"]),
            R"({"DisableTimeouts":0,"EgressRegion":"","LocalHttpProxyPort":0,"LocalSocksProxyPort":0,)"
            R"("SkipUpstreamProxy":0,"SplitTunnel":0,"SystrayMinimize":0,"UpstreamProxyDomain":"",)"
            R"("UpstreamProxyHostname":"","UpstreamProxyPassword":"","UpstreamProxyPort":0,)"
            R"("UpstreamProxyUsername":"","VPN":0})");
  json.removeMember("defaults");
  // With nothing stored, the current settings must match the defaults member for member.
  EXPECT_EQ(Compact(json), Compact(Settings::ToJson()["defaults"]));
}

TEST(Settings, SavedSettingsComeBackThroughToJson) {
  const std::string page =
      R"({"DisableTimeouts":1,"EgressRegion":"DE","LocalHttpProxyPort":8080,"LocalSocksProxyPort":1080,)"
      R"("SkipUpstreamProxy":1,"SplitTunnel":1,"SystrayMinimize":1,"UpstreamProxyDomain":"corp",)"
      R"("UpstreamProxyHostname":"proxy.example","UpstreamProxyPassword":"s3cret:x",)"
      R"("UpstreamProxyPort":3128,"UpstreamProxyUsername":"alice","VPN":1})";
  bool reconnect = false;
  ASSERT_TRUE(Save(page, reconnect));
  EXPECT_TRUE(reconnect);
  EXPECT_EQ(PageJson(), page);
  EXPECT_EQ(ReadRegistryStringSetting("Transport", ""), "VPN");
  // JsonCpp does not count a boolean as an integer, so this demands the number 1 rather than true.
  EXPECT_TRUE(Settings::ToJson()["VPN"].isInt());

  // The page's own JSON allows comments.
  ASSERT_TRUE(Save("// from the page\n" + page, reconnect));
  // The flag was left true by the first save; saving equal values must set it back to false.
  EXPECT_FALSE(reconnect);
}

TEST(Settings, ReconnectIsRequiredOnlyWhenAConnectionSettingChanges) {
  const std::string base =
      R"({"SplitTunnel":0,"DisableTimeouts":0,"VPN":0,"LocalHttpProxyPort":8080,"LocalSocksProxyPort":1080,)"
      R"("UpstreamProxyHostname":"proxy","UpstreamProxyPort":3128,"SkipUpstreamProxy":0,)"
      R"("EgressRegion":"US","SystrayMinimize":0})";
  struct Case {
    const char* what;
    // Members to lay over the base settings; an empty object saves the base a second time.
    Json::Value change;
    bool reconnect;
  };
  auto with = [](const char* key, Json::Value value) {
    Json::Value change(Json::objectValue);
    change[key] = value;
    return change;
  };
  // A user name counts only together with a password. Without one the bare host is stored, which
  // is what the base already has, so no reconnect is due; a password without a user name behaves
  // the same.
  Json::Value userWithoutPassword = with("UpstreamProxyUsername", "bob");
  userWithoutPassword["UpstreamProxyDomain"] = "corp";
  const std::vector<Case> cases = {
      {"nothing", Json::Value(Json::objectValue), false},
      {"only SystrayMinimize", with("SystrayMinimize", 1), false},
      {"SplitTunnel", with("SplitTunnel", 1), true},
      {"SplitTunnel as JSON true", with("SplitTunnel", true), true},
      {"DisableTimeouts", with("DisableTimeouts", 1), true},
      {"VPN", with("VPN", 1), true},
      {"HTTP port", with("LocalHttpProxyPort", 8081), true},
      {"SOCKS port", with("LocalSocksProxyPort", 1081), true},
      {"upstream host", with("UpstreamProxyHostname", "other"), true},
      {"user name without password", userWithoutPassword, false},
      {"password without user name", with("UpstreamProxyPassword", "pw"), false},
      {"upstream port", with("UpstreamProxyPort", 8000), true},
      {"SkipUpstreamProxy", with("SkipUpstreamProxy", 1), true},
      {"egress region", with("EgressRegion", "GB"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool reconnect = true;
    // Puts the store back to the base, because the previous case left its change there. The flag
    // from this save is overwritten by the one under test.
    ASSERT_TRUE(Save(base, reconnect));
    Json::Value page = Parse(base);
    for (const std::string& key : c.change.getMemberNames()) {
      page[key] = c.change[key];
    }
    ASSERT_TRUE(Save(Compact(page), reconnect));
    EXPECT_EQ(reconnect, c.reconnect);
  }
}

// The stored key the page's setting of the same meaning lands in.
std::string StoredName(const std::string& pageKey) {
  // Page and store spell these names differently. Any other name falls through to the upstream
  // port, so the function may be called only with the three port keys.
  if (pageKey == "LocalHttpProxyPort") return "LocalHTTPProxyPort";
  if (pageKey == "LocalSocksProxyPort") return "LocalSOCKSProxyPort";
  return "SSHParentProxyPort";
}

TEST(Settings, PortNumbersFromThePageOutsideAnyPortAreRefusedAndNothingIsStored) {
  const tovtest::LogLines log;
  struct Case {
    const char* number;
    bool saved;
  };
  // The rows sit around the limits of the types involved: 65535 is the highest port, 4294967295
  // the largest 32-bit number, and 4294967296 would become 0 if cut to 32 bits. -2147483649 is one
  // below the smallest 32-bit integer. The fraction 8080.5 is accepted; the test checks that a
  // port is stored for it, not which one.
  const std::vector<Case> cases = {
      {"-1", false},   {"65536", false},       {"70000", false}, {"4294967295", false}, {"4294967296", false},
      {"1e20", false}, {"-2147483649", false}, {"8080.5", true}, {"65535", true},       {"0", true},
  };
  for (const Case& c : cases) {
    for (const char* key : {"LocalHttpProxyPort", "LocalSocksProxyPort", "UpstreamProxyPort"}) {
      SCOPED_TRACE(std::string(key) + " " + c.number);
      // Removes the whole key, so that what is found afterwards can come only from this save.
      platform::RegistryDeleteKey(platform::Hive::CurrentUser, kRegistrySettingsKey);
      bool reconnect = false;
      // A key in front of the port, which a refused save must not store either.
      EXPECT_EQ(Save(std::string(R"({"SplitTunnel":1,")") + key + "\":" + c.number + "}", reconnect),
                c.saved);
      // The flag and the port must be both present or both absent: the flag alone would mean that
      // values were stored before the port was checked.
      EXPECT_EQ(Stored("SplitTunnel").has_value(), c.saved);
      EXPECT_EQ(Stored(StoredName(key)).has_value(), c.saved);
    }
  }
  // The expected message includes the number 293, as does the prefix in the test of wrongly typed
  // keys; if the message changes, both have to follow.
  EXPECT_TRUE(LogHas(log,
                     L"Settings::FromJson:293: JSON parse exception: LocalHttpProxyPort is not a port "
                     L"number: 70000"));
}

TEST(Settings, JsonTrueIsStoredAsOne) {
  bool reconnect = false;
  ASSERT_TRUE(Save(R"({"SplitTunnel":true,"SystrayMinimize":true})", reconnect));
  // The reader gives 0 for anything but a four-byte number, so a result of 1 also proves the
  // stored type.
  EXPECT_EQ(ReadRegistryDwordValue("SplitTunnel"), 1u);
  EXPECT_EQ(ReadRegistryDwordValue("SystrayMinimize"), 1u);
}

TEST(Settings, MissingKeysStoreTheirDefaults) {
  bool reconnect = false;
  ASSERT_TRUE(
      Save(R"({"SplitTunnel":1,"VPN":1,"EgressRegion":"FR","UpstreamProxyHostname":"h"})", reconnect));
  // A save always covers the full set of settings: a key left out goes back to its default instead
  // of keeping its stored value. A caller that wants to change one setting must send the others
  // too.
  ASSERT_TRUE(Save("{}", reconnect));
  // Going back to the defaults changes connection settings, such as the region from "FR" to none,
  // so it needs a reconnect.
  EXPECT_TRUE(reconnect);
  EXPECT_EQ(PageJson(), Compact(Settings::ToJson()["defaults"]));
  EXPECT_EQ(ReadRegistryStringSetting("Transport", ""), "CoreTransport");
}

TEST(Settings, InvalidJsonStoresNothing) {
  const tovtest::LogLines log;
  bool reconnect = false;
  ASSERT_TRUE(Save(R"({"SplitTunnel":1,"EgressRegion":"FR"})", reconnect));
  // Taken after a successful save of values other than the defaults, so that a refused save that
  // reset the settings would be noticed too.
  const std::string before = PageJson();
  for (const std::string& text :
       {std::string(), std::string("{"), std::string(R"({"SplitTunnel":})"), std::string("not json")}) {
    SCOPED_TRACE(text);
    // Starts as true to show that a refused save clears the flag and does not just leave it alone.
    reconnect = true;
    EXPECT_FALSE(Save(text, reconnect));
    EXPECT_FALSE(reconnect);
    EXPECT_EQ(PageJson(), before);
  }
  EXPECT_TRUE(LogHas(log, L"Failed to save settings!"));
}

TEST(Settings, WronglyTypedKeyRefusesTheWholeSave) {
  const tovtest::LogLines log;
  bool reconnect = false;
  ASSERT_TRUE(Save(R"({"EgressRegion":"GB"})", reconnect));
  const std::string before = PageJson();
  // Valid keys surround the wrong one in these texts, so storing key by key until the error would
  // change the settings. In the first, SplitTunnel and DisableTimeouts are good and VPN is a text.
  // The last shows that the text "1" is not taken for a number.
  for (const char* json : {
           R"({"SplitTunnel":1,"DisableTimeouts":1,"VPN":"yes","SystrayMinimize":1})",
           R"({"SplitTunnel":1,"LocalHttpProxyPort":{"port":1},"EgressRegion":"FR"})",
           R"({"VPN":1,"UpstreamProxyHostname":["h"],"UpstreamProxyPort":1})",
           R"({"SplitTunnel":1,"EgressRegion":{},"SystrayMinimize":1})",
           R"({"SplitTunnel":1,"SystrayMinimize":"1"})",
       }) {
    SCOPED_TRACE(json);
    reconnect = true;
    EXPECT_FALSE(Save(json, reconnect));
    EXPECT_FALSE(reconnect);
    EXPECT_EQ(PageJson(), before);
  }
  const std::vector<std::wstring> lines = log.Lines();
  // Only the start of the line is compared, since the rest depends on the error of the particular
  // key.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::wstring& line) {
    return line.starts_with(L"Settings::FromJson:293: JSON parse exception: ");
  }));
}

TEST(Settings, NonObjectJsonIsRefusedWithoutStoring) {
  // These are valid JSON, so the parser accepts them; the refusal has to come from the check for
  // an object.
  for (const char* text : {"[1,2]", "5", "\"text\""}) {
    SCOPED_TRACE(text);
    bool reconnect = true;
    EXPECT_FALSE(Save(text, reconnect));
    // Not even a default may be stored, as would happen if such a value were treated as an object
    // without keys.
    EXPECT_FALSE(Stored("SplitTunnel"));
  }
}

struct UpstreamParts {
  std::string host, user, password, domain;
};

UpstreamParts ReadUpstreamParts() {
  return {Settings::UpstreamProxyHostname(), Settings::UpstreamProxyUsername(),
          Settings::UpstreamProxyPassword(), Settings::UpstreamProxyDomain()};
}

void ExpectParts(const UpstreamParts& expected) {
  UpstreamParts parts = ReadUpstreamParts();
  EXPECT_EQ(parts.host, expected.host);
  EXPECT_EQ(parts.user, expected.user);
  EXPECT_EQ(parts.password, expected.password);
  EXPECT_EQ(parts.domain, expected.domain);
}

TEST(Settings, UpstreamProxyCredentialsRestProtected) {
  bool reconnect = false;
  ASSERT_TRUE(Save(R"({"UpstreamProxyUsername":"alice","UpstreamProxyPassword":"Pa55word",)"
                   R"("UpstreamProxyDomain":"CORP","UpstreamProxyHostname":"proxy.example"})",
                   reconnect));
  std::optional<RegistryValue> stored = Stored("SSHParentProxyHostname");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, platform::RegistryType::String);
  // Looks for the plain words in the stored text; it shows that they are not readable there, not
  // how they are protected.
  for (const char* secret : {"Pa55word", "alice", "proxy.example"}) {
    EXPECT_EQ(stored->data.find(secret), std::string::npos) << secret;
  }
  // Reading undoes the protection and gives the joined text, from which the four part getters take
  // their pieces.
  EXPECT_EQ(Settings::UpstreamProxyFullHostname(), "CORP\\alice:Pa55word@proxy.example");
  ExpectParts({"proxy.example", "alice", "Pa55word", "CORP"});

  // Saving the same again is no change, although the protected form differs.
  ASSERT_TRUE(Save(PageJson(), reconnect));
  EXPECT_FALSE(reconnect);
  // The second save wrote the value anew or left it; either way it must still open and split as
  // before.
  ExpectParts({"proxy.example", "alice", "Pa55word", "CORP"});
}

TEST(Settings, UpstreamProxyWithoutFullCredentialsKeepsTheBareHost) {
  bool reconnect = false;
  ASSERT_TRUE(Save(R"({"UpstreamProxyUsername":"alice","UpstreamProxyDomain":"CORP",)"
                   R"("UpstreamProxyHostname":"proxy.example"})",
                   reconnect));
  // User and domain are dropped when the password is missing, so no half-filled prefix ends up in
  // front of the host.
  EXPECT_EQ(Settings::UpstreamProxyFullHostname(), "proxy.example");
  ExpectParts({"proxy.example", "", "", ""});

  ASSERT_TRUE(Save(R"({"UpstreamProxyHostname":""})", reconnect));
  // An empty host is stored as empty text, without a protected form around it.
  EXPECT_EQ(Stored("SSHParentProxyHostname")->data, "");
  EXPECT_EQ(Settings::UpstreamProxyFullHostname(), "");
}

// Values written before protection, or by hand, are plain text; the parts are
// found with first-occurrence searches.
TEST(Settings, PlainUpstreamProxyValuesSplitAtFirstOccurrences) {
  struct Case {
    const char* stored;
    UpstreamParts parts;
  };
  // User and password count only if there is an @. In alice:p@ss@proxy the user ends at the first
  // colon and the password at the first @, giving "p" and the host "ss@proxy". Without a colon, as
  // in alice@proxy, the text before the @ serves as both user and password. The domain is whatever
  // precedes the first backslash, even without an @, which is why CORP\proxy keeps its full text
  // as host. A text that starts with "protected:" but cannot be opened is treated as plain.
  const std::vector<Case> cases = {
      {"", {"", "", "", ""}},
      {"proxy:8080", {"proxy:8080", "", "", ""}},
      {"alice:pw@proxy", {"proxy", "alice", "pw", ""}},
      {"CORP\\alice:pw@proxy", {"proxy", "alice", "pw", "CORP"}},
      {"alice:pw:with:colons@proxy", {"proxy", "alice", "pw:with:colons", ""}},
      {"alice:p@ss@proxy", {"ss@proxy", "alice", "p", ""}},
      {"al:ice:pw@proxy", {"proxy", "al", "ice:pw", ""}},
      {"alice@proxy", {"proxy", "alice", "alice", ""}},
      {"CORP\\proxy", {"CORP\\proxy", "", "", "CORP"}},
      {"A\\B\\alice:pw@proxy", {"proxy", "B\\alice", "pw", "A"}},
      {"protected:not protected at all", {"protected:not protected at all", "", "", ""}},
      {"protected:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       {"protected:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Planted directly, because saving through FromJson would split the value up and protect it.
    Plant("SSHParentProxyHostname", TextValue(c.stored));
    EXPECT_EQ(Settings::UpstreamProxyFullHostname(), c.stored);
    ExpectParts(c.parts);
  }
}

TEST(Settings, ProtectedValueOfAnotherKeyReadsAsItsStoredText) {
  bool reconnect = false;
  ASSERT_TRUE(Save(R"({"UpstreamProxyUsername":"u","UpstreamProxyPassword":"p","UpstreamProxyHostname":"h"})",
                   reconnect));
  // A real protected value is the starting point. Its middle character is then swapped for A, or
  // for B if it already is A, so the text differs in every case.
  std::string stored = Stored("SSHParentProxyHostname")->data;
  // One changed character breaks the authentication of the protected bytes.
  stored[stored.size() / 2] = stored[stored.size() / 2] == 'A' ? 'B' : 'A';
  Plant("SSHParentProxyHostname", TextValue(stored));
  // A value that cannot be opened is returned as stored, without an error, so callers may receive
  // the protected text itself.
  EXPECT_EQ(Settings::UpstreamProxyFullHostname(), stored);
}

// Without a usable key the secret is not stored at all, rather than in the clear.
TEST(Settings, UpstreamProxyIsNotStoredWhenItCannotBeProtected) {
  const tovtest::LogLines log;
  // The missing bus address and the key file that the group may read together make ProtectData
  // fail; the probe further down confirms this before anything is saved.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  Plant("SSHParentProxyHostname", TextValue("old.example"));
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Building a path from a null pointer is undefined, so the test has to stop here if the variable
  // is not set.
  ASSERT_NE(config, nullptr);
  // A key file that others may read is not trusted.
  std::filesystem::path keyFile = std::filesystem::path(config) / "tovrane3" / "data-protection.key";
  // The temporary stream closes the file at the end of the statement. It creates no directories,
  // so tovrane3 must already exist; if the file is missing, the permissions call below throws.
  std::ofstream(keyFile) << std::string(32, 'k');
  std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::owner_write |
                                            std::filesystem::perms::group_read);
  // Without this check, a working key would let the save succeed and the failures below would
  // point to the wrong cause.
  ASSERT_FALSE(platform::ProtectData("probe"));

  bool reconnect = false;
  // The save still reports success; the log line is what tells that the proxy setting was left
  // out.
  EXPECT_TRUE(
      Save(R"({"UpstreamProxyUsername":"u","UpstreamProxyPassword":"Pa55word","UpstreamProxyHostname":"h"})",
           reconnect));
  // The earlier value stays as it was, neither emptied nor replaced by readable credentials.
  EXPECT_EQ(Stored("SSHParentProxyHostname")->data, "old.example");
  EXPECT_TRUE(
      LogHas(log, L"Settings::FromJson: the upstream proxy setting cannot be protected and was not saved"));
  // The other settings of the save are stored all the same.
  EXPECT_TRUE(Stored("SSHParentProxyPort").has_value());
}

}  // namespace
