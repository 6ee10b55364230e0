// The tunnel-core program's choice of tunnel protocol against the relay: the
// obfuscated SSH endpoint when the entry offers it, plain SSH raced after it when
// the obfuscated way does not answer, and the protocol in use in its notice.

#include <gtest/gtest.h>

#include "tests/helpers/proxy-engine/proxy_test_support.h"
#include "tests/helpers/tunnel-core/tunnel_test_support.h"
#include "tests/support/ports.h"
#include "tests/support/relay_process.h"

namespace helpertest {
namespace {

using tovtest::RelayOptions;
using tovtest::RelayProcess;

using namespace std::chrono_literals;

RelayOptions ObfuscatedRelay() {
  RelayOptions options;
  options.obfuscatedKeyword = "tunnel obfuscation keyword";
  return options;
}

bool TunnelIsUp(TunnelCoreRun& run) {
  return run.WaitForNotice("Tunnels", 40s, [](const Json::Value& data) { return data["count"] == 1; })
      .has_value();
}

TEST(TunnelCoreProtocolsTest, ObfuscatedSshCarriesTheTunnelWhenOffered) {
  Origin origin;
  RelayProcess relay(ObfuscatedRelay());
  ASSERT_GT(relay.ObfuscatedSshPort(), 0) << relay.Output();
  Json::Value config = NormalConfig();
  config["DisableApi"] = true;
  TunnelCoreRun run(config, std::vector<ServerEntry>{relay.Entry()});
  const std::optional<Json::Value> active = run.WaitForNotice("ActiveTunnel");
  ASSERT_TRUE(active) << run.Output();
  EXPECT_EQ((*active)["protocol"], "OSSH");
  ASSERT_TRUE(TunnelIsUp(run)) << run.Output();
  EXPECT_NE(run.Output().find("SSH session established with 127.0.0.1 over OSSH"), std::string::npos);
  // Plain SSH was never needed.
  EXPECT_EQ(run.Output().find(" over SSH"), std::string::npos) << run.Output();
  for (ProxyKind kind : {ProxyKind::Socks5, ProxyKind::HttpConnect}) {
    const FetchOutcome big = FetchThroughProxy(
        kind, kind == ProxyKind::Socks5 ? run.SocksPort() : run.HttpPort(), origin.Url("/big"));
    EXPECT_EQ(big.body.size(), Origin::kBigSize) << big.error;
  }
}

TEST(TunnelCoreProtocolsTest, PlainSshIsRacedInWhenTheObfuscatedWayDoesNotAnswer) {
  tovtest::BlackHoleListener blackHole;
  struct Case {
    const char* name;
    std::function<void(ServerEntry&)> spoil;
  };
  const Case cases[] = {
      {"a wrong keyword", [](ServerEntry& entry) { entry.sshObfuscatedKey = "not the relay's keyword"; }},
      {"a silent port", [&](ServerEntry& entry) { entry.sshObfuscatedPort = blackHole.Port(); }},
  };
  RelayProcess relay(ObfuscatedRelay());
  ASSERT_GT(relay.ObfuscatedSshPort(), 0) << relay.Output();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerEntry entry = relay.Entry();
    c.spoil(entry);
    Json::Value config = NormalConfig();
    config["DisableApi"] = true;
    TunnelCoreRun run(config, std::vector<ServerEntry>{entry});
    const std::optional<Json::Value> active = run.WaitForNotice("ActiveTunnel");
    ASSERT_TRUE(active) << run.Output();
    EXPECT_EQ((*active)["protocol"], "SSH");
    ASSERT_TRUE(TunnelIsUp(run)) << run.Output();
    const std::string output = run.Output();
    // Both were under way: the obfuscated one first, plain SSH a stagger later.
    const size_t obfuscated = output.find(
        "connecting to server 127.0.0.1:" + std::to_string(entry.sshObfuscatedPort) + " over OSSH");
    const size_t plain = output.find(" over SSH");
    ASSERT_NE(obfuscated, std::string::npos) << output;
    EXPECT_LT(obfuscated, plain) << output;
    run.Process().SendBreak();
    EXPECT_TRUE(run.WaitForExit());
  }
}

}  // namespace
}  // namespace helpertest
