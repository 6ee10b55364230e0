/*
 * Checks the JSON that GetDiagnosticInfo builds for a feedback report: its shape, its status
 * history and what it must leave out. The tests first put something in place (start-up proxy work,
 * a connection snapshot, log lines, settings), then collect the report and examine it. Start-up
 * work has to come before the collection, since the "Original" part of the report is compared with
 * what was saved then. The privacy tests flatten the JSON to one string and search it, so a leak
 * is found whichever member holds it.
 */
#include "feedback/diagnostic_info.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <string>
#include <vector>

#include "config/build_values.h"
#include "config/settings.h"
#include "diagnostics/log.h"
#include "platform/internet_settings.h"
#include "proxy/system_proxy_settings.h"

namespace {

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put everything on one line. The result serves both as
  // text to search and as input for Settings::FromJson.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

Json::Value DiagnosticInfo() {
  Json::Value info;
  GetDiagnosticInfo(info);
  return info;
}

// A connection object is either all null (no connection) or all booleans with
// "internetConnected" true.
void ExpectConnectionObject(const Json::Value& connection, const std::string& where) {
  const char* const kMembers[] = {"internetConnected",         "internetConnectionConfigured",
                                  "internetConnectionLAN",     "internetConnectionModem",
                                  "internetConnectionOffline", "internetConnectionProxy",
                                  "internetRASInstalled"};
  ASSERT_TRUE(connection.isObject()) << where;
  // Together with the member checks below, the equal size rules out extra members.
  EXPECT_EQ(connection.size(), std::size(kMembers)) << where;
  // This one member decides what is expected of the others: if it is a boolean, they must all be
  // booleans, otherwise all null. A false here fails, because having no connection is reported as
  // null.
  const bool valid = connection["internetConnected"].isBool();
  if (valid) {
    EXPECT_TRUE(connection["internetConnected"].asBool()) << where;
  }
  for (const char* member : kMembers) {
    // Needed before the type checks: reading a missing member of a const value gives null, which
    // would pass as "no connection".
    ASSERT_TRUE(connection.isMember(member)) << where << "/" << member;
    EXPECT_EQ(connection[member].isBool(), valid) << where << "/" << member;
    EXPECT_EQ(connection[member].isNull(), !valid) << where << "/" << member;
  }
}

TEST(DiagnosticInfoTest, EveryMemberIsThereWithItsType) {
  // Both calls come before the report is collected, because the "Original" proxy list and
  // connection are checked further down. The log line ensures that the history is not empty.
  DoStartupSystemProxyWork();
  TakeStartupConnectionSnapshot();
  PostLogMessage(LogSensitivity::Plain, false, L"a line for the history");
  const Json::Value info = DiagnosticInfo();

  // Integer takes signed and unsigned numbers alike, while Unsigned asks for a value that fits an
  // unsigned int. BoolOrNull is for the group memberships, which may be null.
  enum Kind { String, Integer, Unsigned, Bool, BoolOrNull, Array, Object };
  struct Member {
    std::vector<const char*> path;
    Kind kind;
  };
  const Member members[] = {
      {{"SystemInformation"}, Object},
      {{"SystemInformation", "TovraneInfo", "PROPAGATION_CHANNEL_ID"}, String},
      {{"SystemInformation", "TovraneInfo", "SPONSOR_ID"}, String},
      {{"SystemInformation", "TovraneInfo", "CLIENT_VERSION"}, String},
      {{"SystemInformation", "TovraneInfo", "splitTunnel"}, Bool},
      {{"SystemInformation", "TovraneInfo", "selectedTransport"}, String},
      {{"SystemInformation", "OSInfo", "name"}, String},
      {{"SystemInformation", "OSInfo", "version"}, String},
      {{"SystemInformation", "OSInfo", "codeSet"}, String},
      {{"SystemInformation", "OSInfo", "countryCode"}, String},
      {{"SystemInformation", "OSInfo", "freePhysicalMemoryKB"}, Integer},
      {{"SystemInformation", "OSInfo", "freeVirtualMemoryKB"}, Integer},
      {{"SystemInformation", "OSInfo", "locale"}, String},
      {{"SystemInformation", "OSInfo", "architecture"}, String},
      {{"SystemInformation", "OSInfo", "language"}, Unsigned},
      {{"SystemInformation", "OSInfo", "servicePackMajor"}, Integer},
      {{"SystemInformation", "OSInfo", "servicePackMinor"}, Integer},
      {{"SystemInformation", "OSInfo", "status"}, String},
      {{"SystemInformation", "OSInfo", "starter"}, Bool},
      {{"SystemInformation", "OSInfo", "mshtmlDLLVersion"}, String},
      {{"SystemInformation", "NetworkInfo", "Original", "Proxy"}, Array},
      {{"SystemInformation", "UserInfo", "inAdminsGroup"}, BoolOrNull},
      {{"SystemInformation", "UserInfo", "inUsersGroup"}, BoolOrNull},
      {{"SystemInformation", "UserInfo", "inGuestsGroup"}, BoolOrNull},
      {{"SystemInformation", "UserInfo", "inPowerUsersGroup"}, BoolOrNull},
      {{"SystemInformation", "SecurityInfo", "AntiVirusInfo"}, Array},
      {{"SystemInformation", "SecurityInfo", "AntiSpywareInfo"}, Array},
      {{"SystemInformation", "SecurityInfo", "FirewallInfo"}, Array},
      {{"SystemInformation", "Misc", "mideastEnabled"}, Bool},
      {{"SystemInformation", "Misc", "slowMachine"}, Bool},
      {{"StatusHistory"}, Array},
  };
  // Each path is followed one key at a time, and "where" grows with it, so a failure names the
  // first key that is missing, for example "/SystemInformation/OSInfo". The pointer is to const,
  // so the walk cannot add members to the report.
  for (const auto& member : members) {
    std::string where;
    const Json::Value* value = &info;
    for (const char* key : member.path) {
      where += std::string("/") + key;
      // Must be fatal: the next line steps into this member, and jsoncpp does not allow looking up
      // a key in a value that is neither an object nor null.
      ASSERT_TRUE(value->isObject() && value->isMember(key)) << where;
      value = &(*value)[key];
    }
    switch (member.kind) {
      case String:
        EXPECT_TRUE(value->isString()) << where;
        break;
      case Integer:
        // The second condition keeps true and false from passing as numbers.
        EXPECT_TRUE(value->isIntegral() && !value->isBool()) << where;
        break;
      case Unsigned:
        EXPECT_TRUE(value->isUInt()) << where;
        break;
      case Bool:
        EXPECT_TRUE(value->isBool()) << where;
        break;
      case BoolOrNull:
        EXPECT_TRUE(value->isBool() || value->isNull()) << where;
        break;
      case Array:
        EXPECT_TRUE(value->isArray()) << where;
        break;
      case Object:
        EXPECT_TRUE(value->isObject()) << where;
        break;
    }
  }

  const Json::Value& system = info["SystemInformation"];
  EXPECT_EQ(system["TovraneInfo"]["PROPAGATION_CHANNEL_ID"].asString(), PROPAGATION_CHANNEL_ID);
  EXPECT_EQ(system["TovraneInfo"]["CLIENT_VERSION"].asString(), CLIENT_VERSION);
  EXPECT_EQ(system["TovraneInfo"]["selectedTransport"].asString(), "CoreTransport");
  EXPECT_FALSE(system["OSInfo"]["name"].asString().empty());
  EXPECT_GT(system["OSInfo"]["freePhysicalMemoryKB"].asInt64(), 0);
  EXPECT_TRUE(system["UserInfo"]["inUsersGroup"].isBool()) << "the groups of this process are readable";
  ExpectConnectionObject(system["NetworkInfo"]["Current"]["Internet"], "Current");
  ExpectConnectionObject(system["NetworkInfo"]["Original"]["Internet"], "Original");
  // Taken moments apart on a network that does not change under the test.
  EXPECT_EQ(system["NetworkInfo"]["Original"]["Internet"], system["NetworkInfo"]["Current"]["Internet"]);

  const Json::Value& proxies = system["NetworkInfo"]["Original"]["Proxy"];
  // Fatal because the first element is read below. One entry is expected, so a further saved
  // connection would fail here.
  ASSERT_EQ(proxies.size(), 1u) << "the default connection saved at start-up";
  for (const char* member : {"connectionName", "flags", "proxy", "bypass"}) {
    // The flags are text as well: the report spells out their names joined by "|", as the last
    // test shows.
    EXPECT_TRUE(proxies[0][member].isString()) << member;
  }

  ASSERT_GE(info["StatusHistory"].size(), 1u);
  for (const auto& line : info["StatusHistory"]) {
    // Exactly the three members checked below; a fourth one added to a history line fails here.
    EXPECT_EQ(line.size(), 3u);
    EXPECT_TRUE(line["message"].isString());
    EXPECT_TRUE(line["debug"].isBool());
    EXPECT_TRUE(line["timestamp!!timestamp"].isString());
  }
}

TEST(DiagnosticInfoTest, StatusHistoryCarriesPlainLinesAndNoPrivateValues) {
  // One line for each sensitivity. Plain keeps the format and its values, Private drops the line
  // altogether, and PrivateArgs keeps the format but not the values, so three posts add two
  // entries.
  PostLogMessage(LogSensitivity::Plain, true, L"plain %s", std::wstring(L"visible-value"));
  PostLogMessage(LogSensitivity::Private, false, L"private-format %s", std::wstring(L"hidden-private"));
  PostLogMessage(LogSensitivity::PrivateArgs, false, L"format only %s", std::wstring(L"hidden-argument"));
  const Json::Value history = DiagnosticInfo()["StatusHistory"];

  // Must be fatal: the size is unsigned, so with fewer than two entries the subtraction below
  // would wrap round to a huge index.
  ASSERT_GE(history.size(), 2u);
  // The private line left nothing; the format-only line came after the plain one.
  const Json::Value& plain = history[history.size() - 2];
  // The "DEBUG: " prefix is not in the posted format; it goes with the true passed as the debug
  // flag.
  EXPECT_EQ(plain["message"].asString(), "DEBUG: plain visible-value");
  EXPECT_TRUE(plain["debug"].asBool());
  EXPECT_EQ(plain["timestamp!!timestamp"].asString().size(), 24u);

  // The whole history is searched and not just the last two entries, so a private value in any
  // member of any line is caught.
  const std::string text = Compact(history);
  EXPECT_EQ(text.find("hidden-private"), std::string::npos);
  // For a Private line even the fixed wording must be gone, whereas the wording of the PrivateArgs
  // line has to be there.
  EXPECT_EQ(text.find("private-format"), std::string::npos);
  EXPECT_EQ(text.find("hidden-argument"), std::string::npos);
  EXPECT_NE(text.find("format only"), std::string::npos);
}

TEST(DiagnosticInfoTest, SecretsAndTheUsersProxyHostsAppearNowhere) {
  // Starting from the current settings keeps the other values as they are, so the test changes
  // only the upstream proxy. The "defaults" member is taken out before the object is handed back.
  Json::Value page = Settings::ToJson();
  page.removeMember("defaults");
  page["UpstreamProxyHostname"] = "upstream-host.example";
  page["UpstreamProxyPort"] = 3128;
  page["UpstreamProxyUsername"] = "upstream-user-name";
  page["UpstreamProxyPassword"] = "upstream-pass-word";
  page["UpstreamProxyDomain"] = "upstream-domain";
  bool reconnect = false;
  ASSERT_TRUE(Settings::FromJson(Compact(page), reconnect));
  // Proves that the password really was stored. Without this, the search below could succeed
  // merely because there was nothing to leak.
  ASSERT_EQ(Settings::UpstreamProxyPassword(), "upstream-pass-word");

  platform::ConnectionProxyOptions own;
  own.flags = platform::PROXY_TYPE_DIRECT | platform::PROXY_TYPE_PROXY;
  // The two entries differ on purpose: the first carries a user name and password before the host,
  // the second only host and port. They are redacted differently, as the expected text at the end
  // shows.
  own.proxyServer = "http=proxy-user:proxy-pass@corp-proxy.example:8080;https=corp-proxy.example:8443";
  own.proxyBypass = "intranet-host.example;<local>";
  ASSERT_EQ(platform::SystemInternetSettings().SetConnectionProxy("", own), 0);
  // Runs after the settings are stored, so that the copy saved at start-up, which the report lists
  // under "Original", holds these hosts.
  DoStartupSystemProxyWork();

  const Json::Value info = DiagnosticInfo();
  const std::string text = Compact(info);
  // Most of these are only the beginnings of the values, so a host name that is cut short or loses
  // its domain is still found. "corp-proxy" covers both proxy entries.
  for (const char* secret : {"upstream-host", "upstream-user-name", "upstream-pass-word", "upstream-domain",
                             "proxy-user", "proxy-pass", "corp-proxy", "intranet-host"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  const Json::Value& saved = info["SystemInformation"]["NetworkInfo"]["Original"]["Proxy"];
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["connectionName"].asString(), "");
  EXPECT_EQ(saved[0]["flags"].asString(), "PROXY_TYPE_DIRECT|PROXY_TYPE_PROXY");
  // The entry with credentials is replaced as a whole, including its scheme and port 8080. The
  // plain one loses only its host, so "https=corp-proxy.example:8443" becomes "https=[FQDN]:8443".
  EXPECT_EQ(saved[0]["proxy"].asString(), "[UNMATCHED];https=[FQDN]:8443");
  // The host is replaced, while the marker for local addresses names nobody and is kept. Each
  // entry is followed by a semicolon, including the last, although the input had none at the end.
  EXPECT_EQ(saved[0]["bypass"].asString(), "[REDACTED];<local>;");
}

}  // namespace
