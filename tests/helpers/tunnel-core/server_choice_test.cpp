// Which servers the tunnel tries and how it reads what it is given: server list
// lines, pinned host keys, the upstream proxy URL, handshake answers and URL
// proxy paths.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "helpers/tunnel-core/core_downloads.h"
#include "helpers/tunnel-core/handshake.h"
#include "helpers/tunnel-core/route_table.h"
#include "helpers/tunnel-core/host_key_pin.h"
#include "helpers/tunnel-core/server_choice.h"
#include "helpers/tunnel-core/upstream_proxy.h"
#include "helpers/tunnel-core/url_proxy.h"
#include "tests/support/sandbox.h"
#include "encoding/encoding.h"

namespace tunnelcore {
namespace {

// An ed25519 public key blob, as the second field of a ".pub" line.
constexpr const char* kEd25519Blob = "AAAAC3NzaC1lZDI1NTE5AAAAIIVV607Y2MCqdmV7SrztQMAABll177diMfr9T/GBf0NV";

ServerEntry Usable(const std::string& address, const std::string& region = "") {
  ServerEntry entry;
  entry.ipAddress = address;
  entry.region = region;
  entry.sshPort = 22;
  entry.sshUsername = "user";
  entry.sshPassword = "password";
  entry.sshHostKey = kEd25519Blob;
  entry.capabilities = {"SSH", "handshake"};
  return entry;
}

std::vector<std::string> Addresses(const std::vector<ServerEntry>& entries) {
  std::vector<std::string> addresses;
  for (const ServerEntry& entry : entries) addresses.push_back(entry.ipAddress);
  return addresses;
}

TEST(ServerChoiceTest, KeepsUsableEntriesOfTheRegionWithTheLastGoodFirst) {
  ServerEntry noSsh = Usable("10.0.0.2");
  noSsh.capabilities = {"VPN", "handshake"};
  ServerEntry noKey = Usable("10.0.0.3");
  noKey.sshHostKey.clear();
  ServerEntry badKey = Usable("10.0.0.4");
  badKey.sshHostKey = Base64Encode("not a key blob");
  ServerEntry noPort = Usable("10.0.0.5");
  noPort.sshPort = 0;
  const std::vector<ServerEntry> entries = {Usable("10.0.0.1", "CA"),
                                            noSsh,
                                            noKey,
                                            badKey,
                                            noPort,
                                            Usable("10.0.0.6", "US"),
                                            Usable("10.0.0.7", "CA"),
                                            Usable("10.0.0.1", "CA")};
  struct Case {
    const char* name;
    std::string region;
    std::string lastGood;
    std::vector<std::string> expected;
    size_t skipped;
  };
  const Case cases[] = {
      {"in list order", "", "", {"10.0.0.1", "10.0.0.6", "10.0.0.7"}, 4},
      {"the last good one first", "", "10.0.0.7", {"10.0.0.7", "10.0.0.1", "10.0.0.6"}, 4},
      {"a last good one no longer listed", "", "10.9.9.9", {"10.0.0.1", "10.0.0.6", "10.0.0.7"}, 4},
      {"one region only", "CA", "", {"10.0.0.1", "10.0.0.7"}, 5},
      {"a region without servers", "JP", "", {}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> skipped;
    EXPECT_EQ(Addresses(OrderServers(entries, c.region, c.lastGood, skipped)), c.expected);
    EXPECT_EQ(skipped.size(), c.skipped);
  }
}

TEST(ServerChoiceTest, ServerListLinesThatDoNotDecodeAreSkippedAndNamed) {
  const std::string good = Hexlify(Usable("10.0.0.1").ToString());
  const std::string text = good + "\r\n\nnot hex\n" + Hexlify("only three fields") + "\n" + good + "\n";
  std::vector<std::string> problems;
  const std::vector<ServerEntry> entries = DecodeServerList(text, problems);
  EXPECT_EQ(Addresses(entries), (std::vector<std::string>{"10.0.0.1", "10.0.0.1"}));
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].find("line 3"), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find("line 4"), std::string::npos) << problems[1];
}

TEST(ServerChoiceTest, TheLastGoodServerSurvivesInTheDataStore) {
  const std::filesystem::path folder = tovtest::SandboxRoot() / "store" / "nested";
  const LastServerStore store(folder);
  EXPECT_EQ(store.Read(), "");
  ASSERT_TRUE(store.Write("10.0.0.7"));
  EXPECT_EQ(LastServerStore(folder).Read(), "10.0.0.7");
  EXPECT_EQ(std::filesystem::status(folder / "last_server").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(LastServerStore("").Write("10.0.0.7"));
}

TEST(HostKeyPinTest, AcceptsKeyBlobsOfKnownTypesOnly) {
  const std::optional<HostKeyPin> pin = DecodeHostKeyPin(kEd25519Blob);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->type, "ssh-ed25519");
  EXPECT_EQ(HostKeyAlgorithmsFor(*pin), "ssh-ed25519");
  const auto blobOfType = [](const std::string& type) {
    return Base64Encode(std::string("\0\0\0", 3) + static_cast<char>(type.size()) + type + "key bytes");
  };
  const std::optional<HostKeyPin> rsa = DecodeHostKeyPin(blobOfType("ssh-rsa"));
  ASSERT_TRUE(rsa);
  EXPECT_EQ(HostKeyAlgorithmsFor(*rsa), "rsa-sha2-512,rsa-sha2-256,ssh-rsa");
  for (const std::string& bad :
       {std::string(), std::string("!!!"), Base64Encode("abc"), blobOfType("ssh-dss"),
        Base64Encode(std::string("\0\0\0\x40ssh-ed25519", 15))}) {
    EXPECT_FALSE(DecodeHostKeyPin(bad)) << bad;
  }
}

TEST(UpstreamProxyTest, ReadsTheUrlAsTheClientWritesIt) {
  struct Case {
    std::string url;
    bool valid;
    std::string host;
    uint16_t port;
    std::string user, password;
  };
  const Case cases[] = {
      {"http://proxy.example:3128", true, "proxy.example", 3128, "", ""},
      {"HTTP://10.1.1.1:8080/", true, "10.1.1.1", 8080, "", ""},
      {"http://user:pa:ss@w@proxy:3128", true, "proxy", 3128, "user", "pa:ss@w"},
      {"http://us%40er:p%3Aw@[::1]:3128", true, "::1", 3128, "us@er", "p:w"},
      {"http://user:100%@proxy:1", true, "proxy", 1, "user", "100%"},
      {"https://proxy:3128", false, "", 0, "", ""},
      {"http://proxy", false, "", 0, "", ""},
      {"proxy:3128", false, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string error;
    const std::optional<UpstreamProxy> proxy = ParseUpstreamProxyUrl(c.url, error);
    ASSERT_EQ(proxy.has_value(), c.valid) << error;
    if (!proxy) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(proxy->host, c.host);
    EXPECT_EQ(proxy->port, c.port);
    EXPECT_EQ(proxy->username, c.user);
    EXPECT_EQ(proxy->password, c.password);
  }
  UpstreamProxy proxy{"proxy", 3128, "Aladdin", "open sesame"};
  EXPECT_EQ(ProxyConnectRequest(proxy, "::1", 22),
            "CONNECT [::1]:22 HTTP/1.1\r\nHost: [::1]:22\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST(UpstreamProxyTest, TheBypassListTakesNamesPatternsAddressesAndBlocks) {
  const ProxyBypassList list("localhost; *.intranet.example,127.0.0.0/8 10.1.* <local> [::1] 2001:db8::/32");
  struct Case {
    const char* host;
    bool bypassed;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"wiki.intranet.example", true},
      {"intranet.example", false},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"128.0.0.1", false},
      {"10.1.2.3", true},
      {"10.2.1.1", false},
      {"printer", true},
      {"printer.example", false},
      {"::1", true},
      {"[::1]", true},
      {"2001:db8:1::5", true},
      {"2001:db9::1", false},
      {"example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(list.Bypasses(c.host), c.bypassed) << c.host;
  EXPECT_FALSE(ProxyBypassList("").Bypasses("localhost"));
}

TEST(SplitTunnelTest, RouteBlocksHoldTheirAddressesOnly) {
  std::vector<std::string> problems;
  const RouteTable routes = RouteTable::Parse(
      "# routes\n192.0.2.0/24\n\n198.51.100.7\n2001:db8::/33\n10.0.0.0/33\nnot a block\n", problems);
  EXPECT_EQ(routes.Size(), 3u);
  EXPECT_EQ(problems, (std::vector<std::string>{"routes line 6 is not an address block",
                                                "routes line 7 is not an address block"}));
  struct Case {
    const char* address;
    bool inside;
  };
  for (const Case& c :
       {Case{"192.0.2.255", true}, Case{"192.0.3.0", false}, Case{"198.51.100.7", true},
        Case{"198.51.100.8", false}, Case{"2001:db8:7fff::1", true}, Case{"2001:db8:8000::1", false},
        Case{"::ffff:192.0.2.1", true}, Case{"example.com", false}}) {
    EXPECT_EQ(routes.Contains(c.address), c.inside) << c.address;
  }
}

TEST(CoreDownloadsTest, UrlsAreTakenInTurnAsTheirAttemptsAllowAndOnlyNewerVersionsCount) {
  const std::vector<DownloadUrl> urls = {{"https://a.example/", 0, false}, {"https://b.example/", 2, true}};
  const char* expected[] = {"https://a.example/", "https://a.example/", "https://a.example/",
                            "https://b.example/"};
  for (int attempt = 0; attempt < 4; ++attempt)
    EXPECT_EQ(UrlForAttempt(urls, attempt)->url, expected[attempt]);
  EXPECT_FALSE(UrlForAttempt({{"https://c.example/", 1, false}}, 0));
  EXPECT_TRUE(IsNewerVersion("10", "9"));
  EXPECT_FALSE(IsNewerVersion("9", "10"));
  EXPECT_FALSE(IsNewerVersion("", "1"));
  EXPECT_TRUE(IsNewerVersion("2b", "2a"));
  EXPECT_FALSE(IsNewerVersion("2a", "2a"));
}

TEST(HandshakeTest, TakesHomePagesRegionAndUpgradeOfTheFirstConfigLine) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> homepages;
    std::string clientRegion;
    std::string upgrade;
  };
  const Case cases[] = {
      {"one line",
       "Config: {\"homepages\":[\"https://a.example/\",\"https://b.example/\"]}",
       {"https://a.example/", "https://b.example/"}},
      {"after other lines",
       "Hello\nConfig: {\"homepages\":[\"https://a.example/\"]}\nConfig: {\"homepages\":[\"x\"]}",
       {"https://a.example/"}},
      {"none", "Config: {}", {}},
      {"not JSON", "Config: {homepages", {}},
      {"the wrong types", "Config: {\"homepages\":[1,\"\",\"https://c.example/\"]}", {"https://c.example/"}},
      {"no config line", "Forbidden", {}},
      {"region and upgrade",
       "Config: {\"client_region\":\"CA\",\"homepages\":{\"a\":\"x\"},\"upgrade_client_version\":\"7\"}",
       {},
       "CA",
       "7"},
      {"region and upgrade of the wrong types",
       "Config: {\"client_region\":1,\"upgrade_client_version\":[]}",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HandshakeAnswer answer = ParseHandshakeAnswer(c.body);
    EXPECT_EQ(answer.homepages, c.homepages);
    EXPECT_EQ(answer.clientRegion, c.clientRegion);
    EXPECT_EQ(answer.upgradeClientVersion, c.upgrade);
  }
  EXPECT_EQ(NewClientSessionId().size(), 32u);
  EXPECT_NE(NewClientSessionId(), NewClientSessionId());
}

TEST(UrlProxyTest, TakesOnlyEncodedWebUrls) {
  struct Case {
    std::string target;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"/direct/https%3A%2F%2Fa.example%3A443%2Fpath%3Fx%3D1", "https://a.example:443/path?x=1"},
      {"/direct/http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"/direct/HTTPS%3A%2F%2Fa.example", "HTTPS://a.example"},
      {"/direct/file%3A%2F%2F%2Fetc%2Fpasswd", std::nullopt},
      {"/direct/ftp://a.example/", std::nullopt},
      {"/direct/https://", std::nullopt},
      {"/direct/https%3A%2F%2Fa.example%2F%0D%0AX", std::nullopt},
      {"/direct/https%3A%2F%2Fbroken%2", std::nullopt},
      {"/other/https%3A%2F%2Fa.example", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(DirectUrlOf(c.target), c.url);
  }
}

}  // namespace
}  // namespace tunnelcore
