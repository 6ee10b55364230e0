// The client's connection over the VPN transport, end to end: the connection
// manager, the catalogue's "VPN", the server requests, the relay program's web
// API on loopback, the simulated dial service (these machines carry no
// L2TP/IPsec) and the local HTTP proxy program beside the VPN (this test's
// resource 132), through which a web page on loopback is fetched.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/registry_functions.h"
#include "core/connection_manager.h"
#include "localproxy/local_proxy.h"
#include "platform/internet_settings.h"
#include "platform/ras_simulated.h"
#include "servers/server_list.h"
#include "tests/e2e/transport_e2e_support.h"
#include "tests/support/log_lines.h"
#include "tests/support/relay_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"
#include "transports/default_transport_catalog.h"
#include "transports/server_request.h"

namespace {

using tovtest::AwaitState;
using tovtest::kEndToEndDeadline;
using tovtest::kUsersOwnProxy;

constexpr const char* kPreSharedKey = "psk-from-the-relay";
constexpr const char* kClientAddress = "10.0.8.9";
constexpr const char* kPage = "a page the VPN carried";

Json::Value Rule(const std::string& regex, const std::string& replace) {
  Json::Value rule;
  rule["regex"] = regex;
  rule["replace"] = replace;
  return rule;
}

std::string Parameter(const Json::Value& record, const char* name) {
  return record["query"][name].isArray() ? record["query"][name][0].asString() : "(none)";
}

class VPNEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tovtest::UseTheUsersOwnProxySettings());
    bool tooLarge = false;
    ASSERT_TRUE(WriteRegistryStringValue("Transport", std::string("VPN"), tooLarge));
    // The VPN carries all traffic: the user's wish to keep the proxy settings
    // cannot be honoured while it is up.
    ASSERT_TRUE(WriteRegistryDwordValue("SkipProxySettings", 1));
    platform::SimulatedDialScript script;
    script.stepMilliseconds = 10;
    script.clientAddress = kClientAddress;
    ASSERT_EQ(platform::SetSimulatedDialScript(script), 0);

    tovtest::RelayOptions options;
    options.handshake["l2tp_ipsec_psk"] = kPreSharedKey;
    options.handshake["page_view_regexes"].append(Rule(R"(^http://127\.0\.0\.1:\d+/page$)", "origin-page"));
    options.handshake["https_request_regexes"].append(Rule(R"(^127\.0\.0\.1$)", "relay"));
    relay_ = std::make_unique<tovtest::RelayProcess>(options);
    ASSERT_GT(relay_->Port(), 0) << relay_->Output();
    ServerEntry entry = relay_->Entry();
    entry.capabilities = {"VPN", "handshake"};
    ServerList("VPN", "").WriteListToSystem({entry});
  }

  void TearDown() override {
    manager_.Stop(StopReason::Exit);
    EXPECT_TRUE(Links().empty());
  }

  std::vector<Json::Value> Records(const std::string& endpoint) const {
    std::vector<Json::Value> found;
    for (const Json::Value& record : relay_->Records()) {
      if (record["endpoint"].asString() == endpoint) found.push_back(record);
    }
    return found;
  }

  static std::vector<platform::ActiveConnection> Links() {
    std::vector<platform::ActiveConnection> links;
    EXPECT_EQ(platform::SystemRemoteAccess().EnumConnections(links), 0u);
    return links;
  }

  // The simulated dial service, chosen before anything asks for the system's.
  tovtest::ScopedEnvironment backend_{"TOV_VPN_BACKEND", "simulated"};
  std::unique_ptr<tovtest::RelayProcess> relay_;
  tovtest::LogLines log_;
  tovtest::RecordingNotifier notifier_;
  tovtest::Origin origin_{kPage};
  // The catalogue's VPN transports make their handshakes through the requests,
  // which make their one-off connections through the catalogue.
  std::unique_ptr<TransportCatalog> catalog_ =
      MakeDefaultTransportCatalog(ConnectionServices(), tovtest::WithoutEmbeddedServers(), VpnOptions());
  ServerRequest requests_{ServerRequestServices{ServerRequestServices::SystemProxyEnvironment(),
                                                catalog_.get(), ConnectionServices()}};
  ConnectionManager manager_{Services()};

 private:
  VPNTransportOptions VpnOptions() {
    VPNTransportOptions options;
    options.serverRequests = &requests_;
    return options;
  }
  static TransportConnectionServices ConnectionServices() {
    TransportConnectionServices services;
    services.makeLocalProxy = MakeLocalProxy;
    return services;
  }
  ConnectionManagerServices Services() {
    ConnectionManagerServices services;
    services.transports = catalog_.get();
    services.stateNotifier = &notifier_;
    services.serverRequests = &requests_;
    return services;
  }
};

TEST_F(VPNEndToEndTest, ConnectsWithTheRelaysKeyReportsTheConnectionAndItsFinalStatistics) {
  tovtest::Progress("starting");
  manager_.Start();
  AwaitState(manager_, ManagerState::Connected);

  // The handshake went straight to the relay, pinned to its certificate, and
  // brought the link's key.
  const std::vector<Json::Value> handshakes = Records("handshake");
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(Parameter(handshakes[0], "relay_protocol"), "VPN");
  EXPECT_EQ(platform::SimulatedPreSharedKey(platform::kVpnEntryName), kPreSharedKey);
  platform::PhoneBookEntry entry;
  ASSERT_EQ(platform::SystemRemoteAccess().GetEntryProperties(platform::kVpnEntryName, entry), 0u);
  EXPECT_EQ(entry.serverAddress, "127.0.0.1");
  ASSERT_EQ(Links().size(), 1u);

  const int port = notifier_.HttpPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(tovtest::DefaultProxy(),
            "http=127.0.0.1:" + std::to_string(port) + ";https=127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(manager_.SystemTunnelConnected());

  // The connected request travels through the local proxy, beside the tunnel.
  ASSERT_TRUE(tovtest::WaitFor([&] { return Records("connected").size() == 1; }, kEndToEndDeadline));
  const Json::Value connected = Records("connected")[0];
  EXPECT_EQ(Parameter(connected, "session_id"), kClientAddress);
  EXPECT_EQ(Parameter(connected, "client_session_id"), Parameter(handshakes[0], "client_session_id"));
  EXPECT_EQ(Parameter(connected, "last_connected"), "None");
  EXPECT_EQ(log_.Count(L"VPN successfully connected."), 1);

  tovtest::Progress("fetching through the local proxy");
  EXPECT_EQ(tovtest::Fetch(tovtest::HttpProxy(port), origin_.Url("/page")), kPage);
  EXPECT_EQ(tovtest::Fetch(tovtest::HttpProxy(port), origin_.Url("/page")), kPage);

  tovtest::Progress("stopping");
  manager_.Stop(StopReason::UserDisconnect);
  const std::vector<Json::Value> statuses = Records("status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(Parameter(statuses[0], "connected"), "0");
  EXPECT_EQ(Parameter(statuses[0], "session_id"), kClientAddress);
  const Json::Value& body = statuses[0]["body"];
  // The program writes its byte counts a moment after the bytes, so the last
  // fetch's may come after the final hand-over; the member is always there.
  EXPECT_TRUE(body["bytes_transferred"].isUInt64());
  ASSERT_EQ(body["page_views"].size(), 1u) << body.toStyledString();
  EXPECT_EQ(body["page_views"][0]["page"].asString(), "origin-page");
  EXPECT_EQ(body["page_views"][0]["count"].asInt(), 2);
  // The connected request went through the proxy as an HTTPS tunnel to the relay.
  ASSERT_EQ(body["https_requests"].size(), 1u) << body.toStyledString();
  EXPECT_EQ(body["https_requests"][0]["domain"].asString(), "relay");

  EXPECT_TRUE(Links().empty());
  EXPECT_FALSE(manager_.SystemTunnelConnected());
  platform::ConnectionProxyOptions restored;
  platform::SystemInternetSettings().QueryConnectionProxy("", restored);
  EXPECT_EQ(restored, kUsersOwnProxy);
  EXPECT_EQ(log_.Count(L"VPN disconnected."), 1);
}

TEST_F(VPNEndToEndTest, LinkThatDropsIsDialledAgain) {
  manager_.Start();
  AwaitState(manager_, ManagerState::Connected);
  ASSERT_TRUE(tovtest::WaitFor([&] { return Records("connected").size() == 1; }, kEndToEndDeadline));

  tovtest::Progress("dropping the link");
  ASSERT_EQ(platform::DropSimulatedLinks(), 0);
  ASSERT_TRUE(tovtest::WaitFor([&] { return Records("connected").size() == 2; }, kEndToEndDeadline));
  AwaitState(manager_, ManagerState::Connected);
  EXPECT_EQ(notifier_.Count("connected"), 2);
  EXPECT_EQ(log_.Count(L"VPN disconnected."), 1);
  EXPECT_EQ(Records("handshake").size(), 2u);
  EXPECT_EQ(Links().size(), 1u);
}

TEST_F(VPNEndToEndTest, DialThatFailsIsRetriedUntilTheServerTakesIt) {
  platform::SimulatedDialScript failing;
  failing.stepMilliseconds = 10;
  failing.failWithError = platform::ERROR_VPN_FAILED;
  ASSERT_EQ(platform::SetSimulatedDialScript(failing), 0);
  manager_.Start();
  ASSERT_TRUE(tovtest::WaitFor([&] { return log_.Count(L"VPN server connection failed.") >= 1; }, kEndToEndDeadline));
  EXPECT_EQ(manager_.GetState(), ManagerState::Starting);
  EXPECT_TRUE(Records("connected").empty());

  platform::SimulatedDialScript working;
  working.stepMilliseconds = 10;
  working.clientAddress = kClientAddress;
  ASSERT_EQ(platform::SetSimulatedDialScript(working), 0);
  AwaitState(manager_, ManagerState::Connected);
  EXPECT_GE(log_.Count(L"VPN connecting to next server of 1 known servers..."), 1);
  ASSERT_TRUE(tovtest::WaitFor([&] { return Records("connected").size() == 1; }, kEndToEndDeadline));
}

}  // namespace
