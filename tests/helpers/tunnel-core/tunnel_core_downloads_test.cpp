// What the tunnel-core program learns and fetches through its own tunnel, as a
// real process against the relay: the regions of its servers, the signed
// remote server list, the upgrade the handshake offers and the split tunnel's
// routes for the client's region.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/helpers/proxy-engine/proxy_test_support.h"
#include "tests/helpers/tunnel-core/tunnel_test_support.h"
#include "tests/support/files.h"
#include "tests/support/ports.h"
#include "tests/support/relay_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_keys.h"
#include "tests/support/wait_for.h"
#include "tools/package_signing.h"
#include "encoding/encoding.h"

namespace helpertest {
namespace {

using tovtest::RelayOptions;
using tovtest::RelayProcess;
using namespace std::chrono_literals;

constexpr const char* kVersionHeader = "x-amz-meta-tovrane-client-version";

bool TunnelUp(const Json::Value& data) { return data["count"] == 1; }

// A download place as the client's configuration names it.
Json::Value Urls(const std::string& url) {
  Json::Value item;
  item["URL"] = Base64Line(url);
  item["OnlyAfterAttempts"] = 0;
  // The relay's certificate is its own; the packages carry their signatures.
  item["SkipVerify"] = true;
  Json::Value urls(Json::arrayValue);
  urls.append(item);
  return urls;
}

std::string StorageUrl(RelayProcess& relay, const std::string& path) {
  return "https://127.0.0.1:" + std::to_string(relay.Port()) + path;
}

Json::Value Regions(std::vector<std::string> regions) {
  Json::Value array(Json::arrayValue);
  for (const std::string& region : regions) array.append(region);
  return array;
}

// The failed attempts among the notices read so far: a download that starts
// only once the tunnel can carry it has none against a working relay.
std::string FailedFetches(const TunnelCoreRun& run) {
  std::string failures;
  for (const Json::Value& notice : run.Notices()) {
    const std::string message = notice["data"]["message"].asString();
    if (notice["noticeType"] == "Info" && message.starts_with("cannot fetch")) failures += message + "\n";
  }
  return failures;
}

// An entry that can carry a tunnel but whose server never answers: it counts
// for the regions, and the tunnel reaches it only after the relay.
ServerEntry Unreachable(const std::string& region) {
  ServerEntry entry;
  entry.ipAddress = "192.0.2." + std::to_string(region.size() + region[0]);
  entry.region = region;
  entry.sshPort = 22;
  entry.sshUsername = "nobody";
  entry.sshPassword = "none";
  entry.sshHostKey = RelayProcess::SshHostKey();
  entry.capabilities = {"SSH"};
  return entry;
}

TEST(TunnelCoreDownloadsTest, RemoteServerListJoinsTheDataStoreAndTheRegionsAndServesTheNextRun) {
  RelayProcess relay({});
  ASSERT_GT(relay.SshPort(), 0);
  // The list names the relay once more, by another name and in another region.
  ServerEntry learnt = relay.Entry();
  learnt.ipAddress = "localhost";
  learnt.region = "US";
  relay.PutStorageFile("/lists/servers",
                       MakeSignedDataPackage(tovtest::SigningKey().privateKeyPem,
                                             ServerEntryLine(learnt) + "\n", PackageForm::Zlib));
  Json::Value config = NormalConfig();
  config["RemoteServerListURLs"] = Urls(StorageUrl(relay, "/lists/servers"));
  config["RemoteServerListSignaturePublicKey"] = tovtest::SigningKey().publicKey;
  {
    TunnelCoreRun run(config, std::vector<ServerEntry>{relay.Entry(), Unreachable("DE")});
    ASSERT_TRUE(run.WaitForNotice("Tunnels", 40s, TunnelUp)) << run.Output();
    const std::optional<Json::Value> first = run.WaitForNotice("AvailableEgressRegions", 5s);
    ASSERT_TRUE(first) << run.Output();
    EXPECT_EQ((*first)["regions"], Regions({"CA", "DE"}));
    const std::optional<Json::Value> changed = run.WaitForNotice("AvailableEgressRegions", 40s);
    ASSERT_TRUE(changed) << run.Output();
    EXPECT_EQ((*changed)["regions"], Regions({"CA", "DE", "US"}));
    EXPECT_EQ(relay.CountRequests("GET", "/lists/servers"), 1);
  }
  tovtest::Progress("a second run that knows only the learnt server");
  config["EgressRegion"] = "US";
  TunnelCoreRun next(config, std::vector<ServerEntry>{Unreachable("DE")});
  ASSERT_TRUE(next.WaitForInfo("connecting to server localhost")) << next.Output();
  ASSERT_TRUE(next.WaitForNotice("Tunnels", 40s, TunnelUp)) << next.Output();
  // The choice of region hides none of the others from the region chooser.
  const std::optional<Json::Value> regions = next.WaitForNotice("AvailableEgressRegions", 5s);
  ASSERT_TRUE(regions) << next.Output();
  EXPECT_EQ((*regions)["regions"], Regions({"DE", "US"}));
}

TEST(TunnelCoreDownloadsTest, RemoteServerListForAnotherKeyIsNotUsed) {
  RelayProcess relay({});
  ASSERT_GT(relay.SshPort(), 0);
  relay.PutStorageFile("/lists/servers",
                       MakeSignedDataPackage(tovtest::OtherKey().privateKeyPem,
                                             ServerEntryLine(Unreachable("US")), PackageForm::Zlib));
  Json::Value config = NormalConfig();
  config["RemoteServerListURLs"] = Urls(StorageUrl(relay, "/lists/servers"));
  config["RemoteServerListSignaturePublicKey"] = tovtest::SigningKey().publicKey;
  TunnelCoreRun run(config, std::vector<ServerEntry>{relay.Entry()});
  ASSERT_TRUE(run.WaitForInfo("the remote server list is not used: it was signed for another key"))
      << run.Output();
  EXPECT_FALSE(std::filesystem::exists(tovtest::SandboxRoot() / "datastore" / "remote_servers"));
  for (const Json::Value& notice : run.Notices()) {
    if (notice["noticeType"] == "AvailableEgressRegions")
      EXPECT_EQ(notice["data"]["regions"], Regions({"CA"}));
  }
}

TEST(TunnelCoreDownloadsTest, ADownloadTheRelayCannotDeliverSaysWhereTheTunnelCouldNotGo) {
  RelayProcess relay({});
  ASSERT_GT(relay.SshPort(), 0);
  const std::string closed = "127.0.0.1:" + std::to_string(tovtest::FreePort());
  Json::Value config = NormalConfig();
  config["RemoteServerListURLs"] = Urls("https://" + closed + "/lists/servers");
  config["RemoteServerListSignaturePublicKey"] = tovtest::SigningKey().publicKey;
  TunnelCoreRun run(config, std::vector<ServerEntry>{relay.Entry()});
  // The relay refuses the channel without a reason; the tunnel passes that on
  // as an unreachable host.
  EXPECT_TRUE(run.WaitForInfo("cannot fetch the remote server list: the tunnel could not reach " + closed +
                              ": host unreachable"))
      << run.Output();
}

TEST(TunnelCoreDownloadsTest, OfferedUpgradeIsWrittenOnlyWhenTheStorageHoldsThatVersion) {
  struct Case {
    const char* name;
    std::string storedVersion;
    bool downloaded;
  };
  for (const Case& c : {Case{"the offered version", "2", true}, Case{"an older package", "1", false}}) {
    SCOPED_TRACE(c.name);
    RelayOptions options;
    options.handshake["upgrade_client_version"] = "2";
    options.adjust = [&](Json::Value& relayConfig) {
      relayConfig["storage_headers"]["/upgrades/client"][kVersionHeader] = c.storedVersion;
    };
    RelayProcess relay(options);
    ASSERT_GT(relay.SshPort(), 0);
    const std::string package(3 * 1024 * 1024 + 5, 'p');
    relay.PutStorageFile("/upgrades/client", package);
    const std::filesystem::path file = FreshFolder("upgrade") / "tovrane3.exe.upgrade";
    Json::Value config = NormalConfig();
    config["UpgradeDownloadURLs"] = Urls(StorageUrl(relay, "/upgrades/client"));
    config["UpgradeDownloadClientVersionHeader"] = kVersionHeader;
    config["UpgradeDownloadFilename"] = file.string();
    TunnelCoreRun run(config, std::vector<ServerEntry>{relay.Entry()});
    if (c.downloaded) {
      const std::optional<Json::Value> notice = run.WaitForNotice("ClientUpgradeDownloaded");
      ASSERT_TRUE(notice) << run.Output();
      EXPECT_EQ((*notice)["filename"], file.string());
      EXPECT_TRUE(tovtest::ReadFileIfPresent(file) == package);
    } else {
      ASSERT_TRUE(run.WaitForInfo("the stored upgrade is version \"1\", not the offered \"2\""))
          << run.Output();
      EXPECT_FALSE(std::filesystem::exists(file));
    }
    EXPECT_EQ(FailedFetches(run), "");
  }
}

TEST(TunnelCoreDownloadsTest, SplitTunnelSendsTheRoutesOfTheClientsRegionDirectlyWhenTheyVerify) {
  struct Case {
    const char* name;
    const tovtest::TestKey& signer;
    bool used;
  };
  for (const Case& c : {Case{"genuine routes", tovtest::SigningKey(), true},
                        Case{"routes signed for another key", tovtest::OtherKey(), false}}) {
    SCOPED_TRACE(c.name);
    Origin origin;
    RelayOptions options;
    options.handshake["client_region"] = "CA";
    RelayProcess relay(options);
    ASSERT_GT(relay.SshPort(), 0);
    relay.PutStorageFile(
        "/routes/CA.json",
        MakeSignedDataPackage(c.signer.privateKeyPem, "# loopback\n127.0.0.1/32\n", PackageForm::Zlib));
    Json::Value config = NormalConfig();
    config["SplitTunnelRoutesUrlFormat"] = StorageUrl(relay, "/routes/%s.json");
    config["SplitTunnelRoutesSignaturePublicKey"] = tovtest::SigningKey().publicKey;
    config["SplitTunnelDnsServer"] = "8.8.4.4";
    TunnelCoreRun run(config, std::vector<ServerEntry>{relay.Entry()});
    if (c.used) {
      const std::optional<Json::Value> region = run.WaitForNotice("SplitTunnelRegion");
      ASSERT_TRUE(region) << run.Output();
      EXPECT_EQ((*region)["region"], "CA");
    } else {
      ASSERT_TRUE(run.WaitForInfo("the split tunnel routes are not used")) << run.Output();
    }
    EXPECT_EQ(FailedFetches(run), "");
    ASSERT_EQ(relay.CountRequests("GET", "/routes/CA.json"), 1);

    const std::string direct = origin.Url("/small");
    const std::string named = "http://localhost:" + std::to_string(origin.Port()) + "/small";
    for (const std::string& url : {direct, named}) {
      const FetchOutcome fetched = FetchThroughProxy(ProxyKind::Socks5, run.SocksPort(), url);
      EXPECT_EQ(fetched.body, "small body") << url << " " << fetched.error;
    }
    const std::optional<Json::Value> untunneled = run.WaitForNotice("Untunneled", 2s);
    EXPECT_EQ(untunneled.has_value(), c.used) << run.Output();
    if (untunneled) EXPECT_EQ((*untunneled)["address"], "127.0.0.1:" + std::to_string(origin.Port()));
    // A name is tunnelled: only the one address was sent directly.
    EXPECT_FALSE(run.WaitForNotice("Untunneled", 1s)) << run.Output();
  }
}

}  // namespace
}  // namespace helpertest
