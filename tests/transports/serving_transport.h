#pragma once
// A scripted transport whose connection runs a real service on loopback (a
// proxy, a URL proxy) and records its port as the local HTTP and HTTPS proxy
// port, the way the tunnel-core program's proxies are recorded; and a local
// proxy that does the same and hands over its final statistics when the
// connection goes down.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/net/test_proxies.h"
#include "tests/transports/test_transport.h"

namespace transportstest {

// Makes the service of one connection, or none to make the connection fail;
// given the connection's temporary server entry (none for a main connection).
using ServiceFactory =
    std::function<std::unique_ptr<nettest::LoopbackService>(const ServerEntry* tempConnectServerEntry)>;

// What a serving transport says about itself.
struct ServingTraits {
  std::wstring sessionId;
  bool clientRunsSessionProtocol = false;
  bool cannotConnectTemporarily = false;
  bool serverRequestsBypassTunnel = false;
  bool supportsServers = true;
};

// What the transports made from one catalogue entry did. May be used from any
// thread.
struct ServingRecord {
  std::atomic<int> connects{0};
  std::atomic<int> servicesRunning{0};
  std::mutex mutex;
  // The temporary server entry's address at each connect, "(none)" for none.
  std::vector<std::string> tempAddresses;
};

class ServingTransport : public TestTransport {
 public:
  ServingTransport(const std::wstring& protocolName, std::shared_ptr<Script> script, ServingTraits traits,
                   std::shared_ptr<ServingRecord> record, ServiceFactory service = {},
                   IServerRequester* serverRequests = nullptr)
      : TestTransport(protocolName, protocolName + L" Display", std::move(script), serverRequests,
                      traits.clientRunsSessionProtocol),
        traits_(std::move(traits)),
        record_(std::move(record)),
        makeService_(std::move(service)) {}
  // The worker calls back into this class as it ends, so it must end first.
  ~ServingTransport() override { StopAndWait(); }

  std::wstring SessionId(const SessionInfo&) const override { return traits_.sessionId; }
  bool CannotConnectTemporarily() const override { return traits_.cannotConnectTemporarily; }
  bool ServerRequestsBypassTunnel() const override { return traits_.serverRequestsBypassTunnel; }
  bool ServerSupportsTransport(const ServerEntry&) const override { return traits_.supportsServers; }
  void ReleaseResources() override {
    std::unique_ptr<nettest::LoopbackService> service;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      service = std::move(service_);
    }
    if (service) --record_->servicesRunning;
    TestTransport::ReleaseResources();
  }

 protected:
  void ConnectToServer() override {
    const ServerEntry* temp = GetTempConnectServerEntry();
    ++record_->connects;
    {
      std::lock_guard<std::mutex> lock(record_->mutex);
      record_->tempAddresses.push_back(temp ? temp->ipAddress : "(none)");
    }
    TestTransport::ConnectToServer();
    if (!makeService_) return;
    std::unique_ptr<nettest::LoopbackService> service = makeService_(temp);
    if (!service) throw TransportFailed(true);
    GetSystemProxySettings()->SetHttpProxyPort(service->Port());
    GetSystemProxySettings()->SetHttpsProxyPort(service->Port());
    ++record_->servicesRunning;
    std::lock_guard<std::mutex> lock(mutex_);
    service_ = std::move(service);
  }

 private:
  const ServingTraits traits_;
  const std::shared_ptr<ServingRecord> record_;
  const ServiceFactory makeService_;
  std::mutex mutex_;
  std::unique_ptr<nettest::LoopbackService> service_;
};

// The statistics a serving local proxy hands over, and what became of them.
struct StatsHandOver {
  std::map<std::string, int> pageViews;
  std::map<std::string, int> httpsRequests;
  unsigned long long bytesTransferred = 0;
  // -1 before the hand-over, then 1 when it reached the server, 0 when not.
  std::atomic<int> result{-1};
};

// A local proxy that runs its service as the connection's HTTP and HTTPS proxy
// and, as the connection goes down cleanly, hands over the final statistics.
class ServingLocalProxy : public ILocalProxy {
 public:
  using Factory = std::function<std::unique_ptr<nettest::LoopbackService>()>;

  ServingLocalProxy(SystemProxySettings& settings, ILocalProxyStatsCollector* collector, Factory service,
                    StatsHandOver& handOver)
      : settings_(settings), collector_(collector), makeService_(std::move(service)), handOver_(handOver) {}
  ~ServingLocalProxy() override { StopAndWait(); }

  void UpdateSessionInfo(const SessionInfo&) override {}

 protected:
  bool DoStartup() override {
    service_ = makeService_();
    if (!service_) return false;
    settings_.SetHttpProxyPort(service_->Port());
    settings_.SetHttpsProxyPort(service_->Port());
    return true;
  }
  bool DoPeriodicCheck() override { return true; }
  void StopImminent() override {
    if (collector_ == nullptr) return;
    try {
      handOver_.result = collector_->ReportTrafficStats(true, handOver_.pageViews, handOver_.httpsRequests,
                                                        handOver_.bytesTransferred);
    } catch (...) {
      // Nothing may leave a worker's last steps; a report that threw did not arrive.
      handOver_.result = 0;
    }
  }
  void DoShutdown(bool) override { service_.reset(); }

 private:
  SystemProxySettings& settings_;
  ILocalProxyStatsCollector* const collector_;
  const Factory makeService_;
  StatsHandOver& handOver_;
  std::unique_ptr<nettest::LoopbackService> service_;
};

// A started tinyproxy, or none when it did not come up.
inline std::unique_ptr<nettest::LoopbackService> StartedTinyproxy() {
  auto proxy = std::make_unique<nettest::Tinyproxy>();
  if (!proxy->Started()) return nullptr;
  return proxy;
}

}  // namespace transportstest
