#include "transports/core_transport_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "config/registry_functions.h"
#include "config/settings.h"
#include "helpers/tunnel-core/core_config.h"
#include "helpers/tunnel-core/upstream_proxy.h"
#include "platform/paths.h"
#include "proxy/system_proxy_settings.h"
#include "servers/server_list.h"
#include "tests/support/log_lines.h"
#include "transports/transport.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"
#include "util/string_table.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::wstring& path) {
  std::ifstream file(WStringToUTF8(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string DataFolder() { return platform::ApplicationDataDirectory().string(); }

std::set<std::string> Members(const Json::Value& config) {
  const auto names = config.getMemberNames();
  return {names.begin(), names.end()};
}

ServerEntries Servers(int count) {
  ServerEntries entries;
  for (int i = 0; i < count; ++i) {
    entries.push_back({.ipAddress = "10.1.0." + std::to_string(i),
                       .webServerPort = 443,
                       .sshPort = 22,
                       .capabilities = {"SSH", "handshake"}});
  }
  return entries;
}

// Stores the page's settings over their defaults.
void SaveSettings(const Json::Value& changes) {
  Json::Value settings = Settings::ToJson();
  for (const std::string& key : changes.getMemberNames()) settings[key] = changes[key];
  bool reconnect = false;
  ASSERT_TRUE(Settings::FromJson(WriteCompactJson(settings), reconnect));
}

class CoreTransportConfigTest : public ::testing::Test {
 protected:
  // The locale of the machine running the tests must not choose the region.
  void SetUp() override { setenv("LC_ALL", "C", 1); }

  // Writes the files and gives the configuration, read back from its file.
  Json::Value Write(const CoreTransportConfigInputs& inputs = {}) {
    EXPECT_TRUE(WriteCoreTransportParameterFiles(inputs, files_));
    Json::Value config;
    const std::string text = ReadText(files_.configPath);
    EXPECT_TRUE(ParseJsonLenient(text, config));
    // Compact, keys in order, one line feed at the end.
    EXPECT_EQ(text, WriteCompactJson(config));
    return config;
  }

  CoreTransportParameterFiles files_;
};

TEST_F(CoreTransportConfigTest, NormalRunHasExactlyItsMembers) {
  SaveSettings([] {
    Json::Value changes;
    changes["LocalHttpProxyPort"] = 8118;
    changes["EgressRegion"] = "CA";
    return changes;
  }());
  AddStringTableEntry(R"({"locale":"fa","key":"appbackend#title","string":"t"})");

  const Json::Value config = Write();

  EXPECT_EQ(Members(config),
            (std::set<std::string>{
                "ClientPlatform", "ClientVersion", "PropagationChannelId", "SponsorId",
                "RemoteServerListURLs", "ObfuscatedServerListRootURLs", "RemoteServerListSignaturePublicKey",
                "DataStoreDirectory", "UseIndistinguishableTLS", "DeviceRegion", "EmitDiagnosticNotices",
                "UpgradeDownloadURLs", "UpgradeDownloadClientVersionHeader", "EgressRegion",
                "LocalHttpProxyPort", "LocalSocksProxyPort", "RemoteServerListDownloadFilename",
                "ObfuscatedServerListDownloadDirectory", "UpgradeDownloadFilename"}));
  const std::string folder = DataFolder();
  EXPECT_EQ(config["ClientPlatform"], "Windows");
  EXPECT_EQ(config["ClientVersion"], CLIENT_VERSION);
  EXPECT_EQ(config["PropagationChannelId"], PROPAGATION_CHANNEL_ID);
  EXPECT_EQ(config["SponsorId"], SPONSOR_ID);
  EXPECT_EQ(config["RemoteServerListURLs"], loadJSONArray(SERVER_LIST_FETCH_URLS));
  EXPECT_EQ(config["ObfuscatedServerListRootURLs"], loadJSONArray(OSL_ROOT_URLS));
  EXPECT_EQ(config["UpgradeDownloadURLs"], loadJSONArray(UPGRADE_FETCH_URLS));
  EXPECT_TRUE(config["UpgradeDownloadURLs"].isArray());
  EXPECT_EQ(config["RemoteServerListSignaturePublicKey"], SERVER_LIST_SIGNING_KEY);
  EXPECT_EQ(config["DataStoreDirectory"], folder);
  EXPECT_EQ(config["UseIndistinguishableTLS"], true);
  EXPECT_EQ(config["EmitDiagnosticNotices"], true);
  EXPECT_EQ(config["DeviceRegion"], "IR");
  EXPECT_EQ(config["UpgradeDownloadClientVersionHeader"], "x-amz-meta-tovrane-client-version");
  EXPECT_EQ(config["EgressRegion"], "CA");
  EXPECT_EQ(config["LocalHttpProxyPort"], 8118);
  EXPECT_EQ(config["LocalSocksProxyPort"], 0);
  EXPECT_EQ(config["RemoteServerListDownloadFilename"], folder + "/remote_server_list");
  EXPECT_EQ(config["ObfuscatedServerListDownloadDirectory"], folder + "/osl");
  EXPECT_TRUE(fs::is_directory(folder + "/osl"));
  EXPECT_EQ(config["UpgradeDownloadFilename"], folder + "/tovrane3.exe.upgrade");

  EXPECT_EQ(WStringToUTF8(files_.configPath), folder + "/tovrane.config");
  EXPECT_EQ(WStringToUTF8(files_.serverListPath), folder + "/server_list.dat");
  EXPECT_EQ(WStringToUTF8(files_.upgradeDownloadPath), folder + "/tovrane3.exe.upgrade");
  // The configuration can hold the upstream proxy's credentials.
  struct stat info {};
  ASSERT_EQ(stat(WStringToUTF8(files_.configPath).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // Written again, it replaces the first.
  SaveSettings([] {
    Json::Value changes;
    changes["LocalHttpProxyPort"] = 0;
    return changes;
  }());
  EXPECT_EQ(Write()["LocalHttpProxyPort"], 0);
}

TEST_F(CoreTransportConfigTest, OneOffRunsTargetTheirServer) {
  struct Case {
    const char* name;
    ServerEntry entry;
    std::set<std::string> present;
    std::set<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"temporary connection",
       {.ipAddress = "192.0.2.7", .webServerPort = 443, .sshPort = 2222, .capabilities = {"SSH"}},
       {"EstablishTunnelTimeoutSeconds"},
       {"LocalHttpProxyPort", "LocalSocksProxyPort", "UpgradeDownloadFilename",
        "RemoteServerListDownloadFilename", "ObfuscatedServerListDownloadDirectory"}},
      {"URL proxy",
       {},
       {},
       {"LocalHttpProxyPort", "LocalSocksProxyPort", "UpgradeDownloadFilename",
        "RemoteServerListDownloadFilename", "ObfuscatedServerListDownloadDirectory",
        "EstablishTunnelTimeoutSeconds"}},
  };
  SaveSettings([] {
    Json::Value changes;
    changes["EgressRegion"] = "CA";
    return changes;
  }());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(DataFolder() + "/server_list.dat");
    CoreTransportConfigInputs inputs;
    inputs.tempConnectServerEntry = &c.entry;
    const Json::Value config = Write(inputs);
    const bool urlProxy = c.entry.ipAddress.empty();

    for (const std::string& member : c.present) EXPECT_TRUE(config.isMember(member)) << member;
    for (const std::string& member : c.absent) EXPECT_FALSE(config.isMember(member)) << member;
    EXPECT_EQ(config["DisableApi"], true);
    EXPECT_EQ(config["DisableRemoteServerListFetcher"], true);
    EXPECT_EQ(config["TargetServerEntry"], Hexlify(c.entry.ToString()));
    EXPECT_EQ(config["EgressRegion"], "");
    EXPECT_TRUE(files_.upgradeDownloadPath.empty());
    EXPECT_EQ(fs::path(WStringToUTF8(files_.configPath)).filename(),
              urlProxy ? "url_proxy.config" : "tovrane.config");
    EXPECT_EQ(files_.serverListPath.empty(), urlProxy);
    EXPECT_EQ(fs::exists(DataFolder() + "/server_list.dat"), !urlProxy);
    if (urlProxy) {
      // A store of its own, a fresh folder in the private temporary folder.
      const fs::path store = config["DataStoreDirectory"].asString();
      EXPECT_EQ(store.parent_path(), *platform::PrivateTempDirectory());
      EXPECT_EQ(store.filename().string().size(), 38u);
      EXPECT_TRUE(fs::is_directory(store));
    } else {
      EXPECT_EQ(config["EstablishTunnelTimeoutSeconds"], 20);
      EXPECT_EQ(config["DataStoreDirectory"], DataFolder());
    }
  }
}

TEST_F(CoreTransportConfigTest, SwitchesAddTheirMembers) {
  SaveSettings([] {
    Json::Value changes;
    changes["SplitTunnel"] = 1;
    changes["DisableTimeouts"] = 1;
    return changes;
  }());
  const Json::Value config = Write();
  EXPECT_EQ(config["SplitTunnelRoutesUrlFormat"], ROUTES_URL_FORMAT);
  EXPECT_EQ(config["SplitTunnelRoutesSignaturePublicKey"], ROUTES_SIGNING_KEY);
  EXPECT_EQ(config["SplitTunnelDnsServer"], "8.8.4.4");
  for (const char* key : {"TunnelConnectTimeoutSeconds", "TunnelPortForwardDialTimeoutSeconds",
                          "TunnelSshKeepAliveProbeTimeoutSeconds", "TunnelSshKeepAlivePeriodicTimeoutSeconds",
                          "FetchRemoteServerListTimeoutSeconds", "TovraneApiServerTimeoutSeconds",
                          "FetchRoutesTimeoutSeconds", "HttpProxyOriginServerTimeoutSeconds"}) {
    EXPECT_EQ(config[key], 0) << key;
  }
  EXPECT_EQ(Members(config).size(), 19u + 3u + 8u);
}

struct UpstreamCase {
  const char* name;
  std::string host, user, password;
  int port;
  bool skip;
  std::wstring nativeProxy;  // the user's own settings as saved at start-up
  bool systemTunnelConnected;
  std::string expected;  // empty: no "UpstreamProxyUrl"
  std::wstring nativeBypass = L"";
  std::string expectedBypass = "";  // empty: no "UpstreamProxyBypass"
};

class UpstreamProxyTest : public CoreTransportConfigTest,
                          public ::testing::WithParamInterface<UpstreamCase> {};

TEST_P(UpstreamProxyTest, ComesFromTheSettingsOrTheUsersOwnProxy) {
  const UpstreamCase& c = GetParam();
  Json::Value changes;
  changes["UpstreamProxyHostname"] = c.host;
  changes["UpstreamProxyUsername"] = c.user;
  changes["UpstreamProxyPassword"] = c.password;
  changes["UpstreamProxyPort"] = c.port;
  changes["SkipUpstreamProxy"] = c.skip ? 1 : 0;
  SaveSettings(changes);
  if (!c.nativeProxy.empty()) {
    WriteRegistryProxyInfo(kNativeProxyInfoValue,
                           {{L"", platform::PROXY_TYPE_PROXY, L"", c.nativeProxy, c.nativeBypass}});
  }
  const ServerEntry oneOff{.ipAddress = "192.0.2.7"};
  CoreTransportConfigInputs inputs;
  inputs.systemTunnelConnected = c.systemTunnelConnected;
  if (c.systemTunnelConnected) inputs.tempConnectServerEntry = &oneOff;

  const Json::Value config = Write(inputs);
  if (c.expected.empty()) {
    EXPECT_FALSE(config.isMember("UpstreamProxyUrl"));
  } else {
    EXPECT_EQ(config["UpstreamProxyUrl"], c.expected);
  }
  EXPECT_EQ(config.get("UpstreamProxyBypass", "").asString(), c.expectedBypass);
}

INSTANTIATE_TEST_SUITE_P(
    CoreTransportConfig, UpstreamProxyTest,
    ::testing::Values(
        UpstreamCase{"NoneAnywhere", "", "", "", 0, false, L"", false, ""},
        UpstreamCase{"HostAndPort", "proxy.example", "", "", 3128, false, L"", false,
                     "http://proxy.example:3128"},
        UpstreamCase{"WithCredentials", "proxy.example", "alice", "s3cret", 3128, false,
                     L"https=native.example:8443", false, "http://alice:s3cret@proxy.example:3128"},
        UpstreamCase{"CredentialsAreEscaped", "proxy.example", "bob@corp", "p%41@:/ x", 3128, false, L"",
                     false, "http://bob%40corp:p%2541%40%3A%2F%20x@proxy.example:3128"},
        UpstreamCase{"HostWithoutPortFallsBackToTheUsersOwn", "proxy.example", "", "", 0, false,
                     L"http=native.example:8080;https=native.example:8443", false,
                     "http://native.example:8443"},
        UpstreamCase{"UsersOwnWithoutHttpsEntryIsNone", "", "", "", 0, false,
                     L"http=native.example:8080;socks=s:1", false, ""},
        UpstreamCase{"Skipped", "proxy.example", "", "", 3128, true, L"https=native.example:8443", false, ""},
        UpstreamCase{"SystemWideTunnelIsUp", "proxy.example", "", "", 3128, false,
                     L"https=native.example:8443", true, ""},
        // Only the user's own proxy comes with the hosts they reach without it.
        UpstreamCase{"UsersOwnWithItsBypassList", "", "", "", 0, false, L"https=native.example:8443", false,
                     "http://native.example:8443", L"127.0.0.0/8;localhost;*.intranet.example",
                     "127.0.0.0/8;localhost;*.intranet.example"},
        UpstreamCase{"ConfiguredProxyHasNoBypassList", "proxy.example", "", "", 3128, false,
                     L"https=native.example:8443", false, "http://proxy.example:3128", L"localhost", ""}),
    [](const ::testing::TestParamInfo<UpstreamCase>& info) { return std::string(info.param.name); });

// What the program makes of the URL: the credentials exactly as the user typed
// them, whatever they hold.
TEST_F(CoreTransportConfigTest, TheProgramReadsTheCredentialsAsTheyWereTyped) {
  struct Case {
    std::string user, password, domain;
    std::string expectedUser;  // with the domain, as Basic sends it
  };
  const std::vector<Case> cases = {
      {"alice", "p%41ss", "", "alice"},
      {"alice", "100%", "", "alice"},
      {"bob", "a@b:c/d%2F%", "", "bob"},
      {"carol@corp", "@:/?#[] %25", "", "carol@corp"},
      {"dave", "pass:word", "CORP", "CORP\\dave"},
      {"\xC3\xA9mile", "\xE5\xAF\x86", "", "\xC3\xA9mile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.password);
    Json::Value changes;
    changes["UpstreamProxyHostname"] = "proxy.example";
    changes["UpstreamProxyUsername"] = c.user;
    changes["UpstreamProxyPassword"] = c.password;
    changes["UpstreamProxyDomain"] = c.domain;
    changes["UpstreamProxyPort"] = 3128;
    SaveSettings(changes);
    Write();

    const tunnelcore::CoreConfig config = tunnelcore::LoadCoreConfig(WStringToUTF8(files_.configPath));
    std::string error;
    const std::optional<tunnelcore::UpstreamProxy> proxy =
        tunnelcore::ParseUpstreamProxyUrl(config.upstreamProxyUrl, error);
    ASSERT_TRUE(proxy) << error;
    EXPECT_EQ(proxy->username, c.expectedUser);
    EXPECT_EQ(proxy->password, c.password);
    EXPECT_EQ(proxy->host, "proxy.example");
    EXPECT_EQ(proxy->port, 3128);
  }
}

struct ServerListCase {
  const char* name;
  std::string embedded;
  int stored;
};

class ServerListFileTest : public CoreTransportConfigTest,
                           public ::testing::WithParamInterface<ServerListCase> {};

TEST_P(ServerListFileTest, HoldsTheBuildsLinesThenTheFrontOfTheStoredList) {
  const ServerListCase& c = GetParam();
  if (c.stored > 0) ServerList("CoreTransport", "").WriteListToSystem(Servers(c.stored));
  CoreTransportConfigInputs inputs;
  inputs.embeddedServerList = c.embedded;
  Write(inputs);

  const ServerEntries stored = ServerList::GetListFromRegistryValue(kCoreTransportServerListValue);
  ASSERT_EQ(stored.size(), static_cast<size_t>(c.stored));
  const ServerEntries front(stored.begin(), stored.begin() + std::min<long>(c.stored, 30));
  const std::string separator = !c.embedded.empty() && !front.empty() ? "\n" : "";
  EXPECT_EQ(ReadText(files_.serverListPath), c.embedded + separator + ServerList::EncodeServerEntries(front));
}

INSTANTIATE_TEST_SUITE_P(CoreTransportConfig, ServerListFileTest,
                         ::testing::Values(ServerListCase{"NothingAtAll", "", 0},
                                           ServerListCase{"StoredOnly", "", 3},
                                           ServerListCase{"LongStoredListIsCut", "", 45},
                                           ServerListCase{"EmbeddedOnly", "61626364\n65666768", 0},
                                           ServerListCase{"Both", "61626364", 2}),
                         [](const ::testing::TestParamInfo<ServerListCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(CoreTransportConfigTest, ServersLearnedByTheTransportReachTheFile) {
  const ServerEntries learned = Servers(2);
  std::vector<std::string> lines;
  for (const ServerEntry& entry : learned) lines.push_back(Hexlify(entry.ToString()));
  ASSERT_EQ(ITransport::AddServerEntries(L"CoreTransport", lines, std::nullopt), 2);
  CoreTransportConfigInputs inputs;
  inputs.embeddedServerList = "";
  Write(inputs);
  EXPECT_EQ(ServerList::ParseServerEntries(ReadText(files_.serverListPath)).size(), 2u);
}

TEST_F(CoreTransportConfigTest, ADamagedStoredLineIsLeftOutOfTheFileAndCostsNoOtherServer) {
  const ServerEntries servers = Servers(2);
  bool tooLarge = false;
  ASSERT_TRUE(WriteRegistryStringValue(
      kCoreTransportServerListValue,
      Hexlify(servers[0].ToString()) + "\nnot hex\n" + Hexlify(servers[1].ToString()) + "\n", tooLarge));
  const tovtest::LogLines log;
  CoreTransportConfigInputs inputs;
  inputs.embeddedServerList = "";
  Write(inputs);
  std::vector<std::string> addresses;
  for (const ServerEntry& entry : ServerList::ParseServerEntries(ReadText(files_.serverListPath))) {
    addresses.push_back(entry.ipAddress);
  }
  EXPECT_EQ(addresses, (std::vector<std::string>{servers[0].ipAddress, servers[1].ipAddress}));
  EXPECT_EQ(log.Count(L"Dropping damaged line 2 of the System Server List: Dehexlify: odd length"), 1);
}

TEST(LoadJsonArrayTest, GivesTheArrayOrNull) {
  struct Case {
    std::string text;
    Json::Value expected;
    std::wstring logPrefix;
  };
  Json::Value array(Json::arrayValue);
  array.append(Json::Value(Json::objectValue))["OnlyAfterAttempts"] = 2;
  const std::vector<Case> cases = {
      {R"([{"OnlyAfterAttempts":2}])", array, L""},
      {"[]", Json::Value(Json::arrayValue), L""},
      {R"({"URL":"x"})", Json::Value(), L"loadJSONArray: unexpected type"},
      {"[1,", Json::Value(), L"loadJSONArray: JSON parse failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const tovtest::LogLines log;
    EXPECT_EQ(loadJSONArray(c.text), c.expected);
    const auto lines = log.Lines();
    if (c.logPrefix.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(c.logPrefix, 0), 0u) << WStringToUTF8(lines[0]);
    }
  }
}

}  // namespace
