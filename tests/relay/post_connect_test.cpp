// The session requests of a transport whose client runs the session protocol (as
// the VPN's does), made by the real connection manager through the real server
// requests: the direct handshake, the "connected" request and the status reports
// through the connection's local proxy (a real tinyproxy), against the relay and
// a small in-test server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/build_values.h"
#include "config/registry_functions.h"
#include "core/connection_manager.h"
#include "proxy/system_proxy_settings.h"
#include "servers/server_list.h"
#include "transports/server_request.h"
#include "tests/net/test_certificate.h"
#include "tests/net/test_https_server.h"
#include "tests/net/test_proxies.h"
#include "tests/support/log_lines.h"
#include "tests/support/relay_process.h"
#include "tests/support/wait_for.h"
#include "tests/transports/serving_transport.h"
#include "encoding/encoding.h"

namespace relaytest {
namespace {

using namespace std::chrono_literals;
using tovtest::kRelaySecret;
using tovtest::LogLines;
using tovtest::RelayProcess;
using transportstest::ServingLocalProxy;
using transportstest::ServingRecord;
using transportstest::ServingTraits;
using transportstest::ServingTransport;
using transportstest::StatsHandOver;
using transportstest::Step;

constexpr auto kDeadline = 30s;

tovtest::RelayOptions RelayHandshake() {
  tovtest::RelayOptions options;
  options.handshake = Json::Value(Json::objectValue);
  options.handshake["homepages"].append("https://home.example/");
  return options;
}

std::optional<std::string> LastConnected() {
  std::string value;
  if (!ReadRegistryStringValue("LastConnected", value)) return std::nullopt;
  return value;
}

// One run of the manager over a "VPN" transport of a test catalogue, whose list
// holds the one server given. The connection's local proxy is a tinyproxy that
// hands over final statistics as the connection goes down.
class PostConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nettest::Tinyproxy::Installed()) GTEST_SKIP() << "tinyproxy is not installed";
    GlobalStopSignal::Shared().RemoveReasons(StopReason::All);
    bool tooLarge = false;
    ASSERT_TRUE(WriteRegistryStringValue("Transport", std::string("VPN"), tooLarge));
    DoStartupSystemProxyWork({&settings_, nullptr});
    handOver_.pageViews = {{"a.example", 3}};
    handOver_.httpsRequests = {{"b.example", 4}};
    handOver_.bytesTransferred = 5000000000ull;
  }
  void TearDown() override {
    if (manager_) manager_->Stop(StopReason::UserDisconnect);
    manager_.reset();
    GlobalStopSignal::Shared().RemoveReasons(StopReason::All);
  }

  // Starts the run and waits until the post-connect work is done: the home page
  // is opened after the "connected" request.
  ConnectionManager& Connect(const ServerEntry& server, const std::wstring& sessionId) {
    ServerList("VPN").WriteListToSystem({server});
    ServingTraits traits;
    traits.sessionId = sessionId;
    traits.clientRunsSessionProtocol = true;
    traits.cannotConnectTemporarily = true;
    traits.serverRequestsBypassTunnel = true;
    auto script = std::make_shared<transportstest::Script>();
    script->Set({Step::Handshake});
    TransportConnectionServices connectionServices{{&settings_, nullptr}, {}};
    connectionServices.makeLocalProxy = [this](ILocalProxyStatsCollector* collector,
                                               SystemProxySettings& settings) {
      return std::make_unique<ServingLocalProxy>(
          settings, collector, [this] { return StartTunnelProxy(); }, handOver_);
    };
    catalog_ = std::make_unique<TransportCatalog>(
        std::vector<TransportCatalogEntry>{{L"VPN", L"VPN",
                                            [this, traits, script] {
                                              return std::make_unique<ServingTransport>(
                                                  L"VPN", script, traits, record_,
                                                  transportstest::ServiceFactory{}, requests_.get());
                                            }}},
        connectionServices);
    requests_ = std::make_unique<ServerRequest>(ServerRequestServices{
        ServerRequestServices::SystemProxyEnvironment(), catalog_.get(), connectionServices});

    ConnectionManagerServices services;
    services.transports = catalog_.get();
    services.openBrowser = [this](const std::vector<std::wstring>&) { ++homePagesOpened_; };
    services.serverRequests = requests_.get();
    manager_ = std::make_unique<ConnectionManager>(std::move(services));
    manager_->Start();
    EXPECT_TRUE(tovtest::WaitFor([this] { return homePagesOpened_ == 1; }, kDeadline));
    return *manager_;
  }

  std::unique_ptr<nettest::LoopbackService> StartTunnelProxy() {
    auto proxy = std::make_unique<nettest::Tinyproxy>();
    if (!proxy->Started()) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    tunnelLogs_.push_back(proxy->LogFile());
    return proxy;
  }
  // How many connections to the port the tunnels of the test carried.
  int Tunnelled(int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const auto& log : tunnelLogs_) {
      const std::vector<std::string> targets = nettest::Tinyproxy::ConnectTargets(log);
      count +=
          static_cast<int>(std::count(targets.begin(), targets.end(), "127.0.0.1:" + std::to_string(port)));
    }
    return count;
  }

  // The query of both session requests, with the secret as the relay logs it.
  std::string SessionQuery(const std::string& sessionId) {
    return "?client_session_id=" + manager_->CurrentSessionInfo().GetClientSessionID() +
           "&propagation_channel_id=" + PROPAGATION_CHANNEL_ID + "&sponsor_id=" + SPONSOR_ID +
           "&client_version=" + CLIENT_VERSION + "&server_secret=[masked]&relay_protocol=VPN" +
           "&session_id=" + sessionId;
  }

  transportstest::MemoryInternetSettings settings_;
  StatsHandOver handOver_;
  std::shared_ptr<ServingRecord> record_ = std::make_shared<ServingRecord>();
  std::unique_ptr<TransportCatalog> catalog_;
  std::unique_ptr<ServerRequest> requests_;
  std::unique_ptr<ConnectionManager> manager_;
  std::atomic<int> homePagesOpened_{0};
  std::mutex mutex_;
  std::vector<std::filesystem::path> tunnelLogs_;
};

TEST_F(PostConnectTest, ReportsTheConnectionAndItsStatisticsToTheRelay) {
  RelayProcess relay(RelayHandshake());
  ASSERT_GT(relay.Port(), 0) << relay.Output();
  const ServerEntry server{.ipAddress = "127.0.0.1",
                           .webServerPort = relay.Port(),
                           .webServerSecret = kRelaySecret,
                           .webServerCertificate = RelayProcess::Certificate(),
                           .capabilities = {"handshake"}};
  struct Case {
    const char* name;
    std::string sessionId;
    bool statusSent;
  };
  // One run after the other: the second sends back the first one's timestamp.
  const Case cases[] = {
      {"a transport with a session id", "S-1", true},
      {"a transport without a session id", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::Progress(c.name);
    manager_.reset();
    GlobalStopSignal::Shared().RemoveReasons(StopReason::All);
    homePagesOpened_ = 0;
    handOver_.result = -1;
    const int tunnelledBefore = Tunnelled(relay.Port());
    const std::optional<std::string> before = LastConnected();
    ConnectionManager& manager = Connect(server, UTF8ToWString(c.sessionId));
    const std::string query = SessionQuery(c.sessionId);

    // The handshake went straight to the server, the "connected" request through
    // the tunnel; the timestamp it brought is kept for the next one.
    EXPECT_EQ(relay.CountRequests("GET", "/connected" + query + "&last_connected=" + before.value_or("None")),
              1)
        << relay.Output();
    const std::optional<std::string> timestamp = LastConnected();
    ASSERT_TRUE(timestamp.has_value());
    EXPECT_EQ(timestamp->size(), 24u) << *timestamp;
    EXPECT_EQ(Tunnelled(relay.Port()) - tunnelledBefore, 1);

    const LogLines mark;
    EXPECT_EQ(manager.ReportTrafficStats(false, {{"a.example", 1}}, {}, 10), c.statusSent);
    EXPECT_EQ(relay.CountRequests("POST", "/status" + query + "&connected=1"), c.statusSent ? 1 : 0);
    EXPECT_EQ(mark.Count(L"DEBUG: ConnectionManager::GetStatusRequestPath: no session ID; "
                         L"not sending status"),
              c.statusSent ? 0 : 1);

    // The user disconnects: a periodic report now ends with the stop, while the
    // final one, made as the connection goes down, still reaches the server.
    GlobalStopSignal::Shared().AddReasons(StopReason::UserDisconnect);
    if (c.statusSent) {
      EXPECT_THROW(manager.ReportTrafficStats(false, {}, {}, 0), StopSignal::UserDisconnectException);
    }
    manager.Stop(StopReason::UserDisconnect);
    EXPECT_EQ(handOver_.result, c.statusSent ? 1 : 0);
    EXPECT_EQ(relay.CountRequests("POST", "/status" + query + "&connected=0"), c.statusSent ? 1 : 0);
    EXPECT_EQ(relay.CountRequests("POST", "/status" + query + "&connected=1"), c.statusSent ? 1 : 0);
    EXPECT_EQ(Tunnelled(relay.Port()) - tunnelledBefore, c.statusSent ? 3 : 1);
    EXPECT_EQ(settings_.DefaultProxy(), "");
  }
}

TEST_F(PostConnectTest, AnEmptyConnectedAnswerStoresZero) {
  const nettest::TestCertificate certificate = nettest::TestCertificate::Make("127.0.0.1");
  const std::string handshake = R"(Config: {"homepages":["https://home.example/"]})"
                                "\n";
  nettest::TestHttpsServer server(
      certificate, nettest::TestHttpsServerOptions{0, 0, {{"/handshake", handshake}, {"/connected", "{}"}}});
  bool tooLarge = false;
  ASSERT_TRUE(WriteRegistryStringValue("LastConnected", std::string("earlier"), tooLarge));
  Connect({.ipAddress = "127.0.0.1",
           .webServerPort = server.Port(),
           .webServerSecret = "secret",
           .webServerCertificate = certificate.Base64(),
           .capabilities = {"handshake"}},
          L"S-2");
  EXPECT_EQ(LastConnected(), "0");
  std::vector<std::string> targets;
  for (const nettest::RecordedRequest& request : server.Requests()) targets.push_back(request.target);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].rfind("/handshake?", 0), 0u) << targets[0];
  EXPECT_EQ(targets[1],
            "/connected?client_session_id=" + manager_->CurrentSessionInfo().GetClientSessionID() +
                "&propagation_channel_id=" + PROPAGATION_CHANNEL_ID + "&sponsor_id=" + SPONSOR_ID +
                "&client_version=" + CLIENT_VERSION +
                "&server_secret=secret&relay_protocol=VPN&session_id=S-2" + "&last_connected=earlier");
  EXPECT_EQ(Tunnelled(server.Port()), 1);
}

}  // namespace
}  // namespace relaytest
