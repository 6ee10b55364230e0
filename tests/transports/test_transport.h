#pragma once
// A transport whose connect work follows a script, the proxy settings store it
// is tested against, a scripted local proxy, and the outcome of an attempt as text.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/internet_settings.h"
#include "proxy/system_proxy_settings.h"
#include "transports/local_proxy_interface.h"
#include "transports/transport.h"
#include "transports/transport_connection.h"
#include "encoding/encoding.h"

namespace transportstest {

// What an attempt ended with: "connected", the outcome's or the stop's name, or
// "Error: " and the worker's message.
inline std::string Outcome(const std::function<void()>& attempt) {
  try {
    attempt();
    return "connected";
  } catch (const TransportConnection::TryNextServer&) {
    return "TryNextServer";
  } catch (const TransportConnection::PermanentFailure&) {
    return "PermanentFailure";
  } catch (const StopSignal::UserDisconnectException&) {
    return "UserDisconnect";
  } catch (const IWorkerThread::Error& error) {
    return "Error: " + WStringToUTF8(error.GetMessage());
  }
}

// What one ConnectToServer does.
enum class Step {
  Connect,              // takes the first server of its list, records its ports
  ConnectWithoutPorts,  // connects but records no local port
  Fail,                 // TransportFailed(true)
  FailNoServerCanWork,  // TransportFailed(false)
  FailOtherwise,        // an exception of another kind
  FailAfterStop,        // signals a user disconnect, then TransportFailed(true)
  Handshake,            // takes the first server, then the handshake decides
};

inline constexpr int kHttpPort = 18080;
inline constexpr int kSocksPort = 11080;

// Shared by the test and every transport object made from it. Steps are taken in
// order; once they are used up, every attempt connects.
class Script {
 public:
  void Set(std::vector<Step> steps) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.assign(steps.begin(), steps.end());
  }
  Step Next() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (steps_.empty()) return Step::Connect;
    const Step step = steps_.front();
    steps_.pop_front();
    return step;
  }

  // Makes the running worker find its resource gone at the next check.
  std::atomic<bool> dropRequested{false};
  std::atomic<int> releases{0};
  std::atomic<int> handshakeResults{0};  // +1 per true, +100 per false

 private:
  std::mutex mutex_;
  std::deque<Step> steps_;
};

class TestTransport : public ITransport {
 public:
  TestTransport(std::wstring protocolName, std::wstring displayName, std::shared_ptr<Script> script,
                IServerRequester* serverRequests = nullptr, bool clientRunsSessionProtocol = false)
      : ITransport(WStringToUTF8(protocolName), serverRequests),
        protocolName_(std::move(protocolName)),
        displayName_(std::move(displayName)),
        script_(std::move(script)),
        clientRunsSessionProtocol_(clientRunsSessionProtocol) {}
  ~TestTransport() override { StopAndWait(); }

  std::wstring ProtocolName() const override { return protocolName_; }
  std::wstring DisplayName() const override { return displayName_; }
  std::wstring RelayProtocolName() const override { return protocolName_; }
  std::wstring SessionId(const SessionInfo&) const override { return L""; }
  bool ClientRunsSessionProtocol() const override { return clientRunsSessionProtocol_; }
  std::wstring LastErrorText() const override { return L"0"; }
  bool CannotConnectTemporarily() const override { return false; }
  bool ServerRequestsBypassTunnel() const override { return false; }
  bool ServerSupportsTransport(const ServerEntry&) const override { return true; }
  void ReleaseResources() override { ++script_->releases; }

  using ITransport::IsFirstConnectionAttempt;

 protected:
  void ConnectToServer() override {
    switch (script_->Next()) {
      case Step::Fail:
        throw TransportFailed(true);
      case Step::FailNoServerCanWork:
        throw TransportFailed(false);
      case Step::FailOtherwise:
        throw std::runtime_error("the connect work broke");
      case Step::FailAfterStop:
        WorkerStopSignal().AddReasons(StopReason::UserDisconnect);
        throw TransportFailed(true);
      case Step::ConnectWithoutPorts:
        TakeFirstServer();
        return;
      case Step::Handshake: {
        TakeFirstServer();
        SessionInfo session = GetSessionInfo();
        const bool accepted = DoHandshake(session);
        script_->handshakeResults += accepted ? 1 : 100;
        if (!accepted) throw TransportFailed(true);
        SetSession(session);
        RecordPorts();
        return;
      }
      case Step::Connect:
        TakeFirstServer();
        RecordPorts();
        return;
    }
  }

  bool DoPeriodicCheck() override { return !script_->dropRequested.exchange(false); }

 private:
  void TakeFirstServer() {
    const ServerEntries servers = GetServerList().GetList();
    SessionInfo session;
    if (!servers.empty()) session.Set(servers.front());
    SetSession(session);
  }
  void SetSession(const SessionInfo& session) {
    AutoMUTEX lock(SessionInfoMutex());
    MutableSessionInfo() = session;
  }
  void RecordPorts() {
    SystemProxySettings* settings = GetSystemProxySettings();
    if (settings == nullptr) return;
    settings->SetHttpProxyPort(kHttpPort);
    settings->SetSocksProxyPort(kSocksPort);
  }

  const std::wstring protocolName_;
  const std::wstring displayName_;
  const std::shared_ptr<Script> script_;
  const bool clientRunsSessionProtocol_;
};

// The connections' proxy options, in memory, so that tests never touch the
// desktop's settings.
class MemoryInternetSettings : public platform::IInternetSettings {
 public:
  int EnumPhoneBookEntries(std::vector<std::string>& names) override {
    names.clear();
    return 0;
  }
  int QueryConnectionProxy(const std::string& name, platform::ConnectionProxyOptions& options) override {
    std::lock_guard<std::mutex> lock(mutex_);
    options = connections_[name];
    return 0;
  }
  int SetConnectionProxy(const std::string& name, const platform::ConnectionProxyOptions& options) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[name] = options;
    return 0;
  }
  std::string DefaultProxy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_[""].proxyServer;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, platform::ConnectionProxyOptions> connections_;
};

// A local proxy that starts at once and records the session it is handed.
class TestLocalProxy : public ILocalProxy {
 public:
  explicit TestLocalProxy(SystemProxySettings& settings) : settings_(settings) {}
  ~TestLocalProxy() override { StopAndWait(); }

  void UpdateSessionInfo(const SessionInfo& sessionInfo) override {
    updatedHttpPort = sessionInfo.GetLocalHttpProxyPort();
  }

  std::atomic<bool> dropRequested{false};
  std::atomic<int> updatedHttpPort{-1};

 protected:
  bool DoStartup() override {
    settings_.SetHttpProxyPort(kHttpPort + 1);
    settings_.SetHttpsProxyPort(kHttpPort + 1);
    return true;
  }
  bool DoPeriodicCheck() override { return !dropRequested.exchange(false); }
  void StopImminent() override {}
  void DoShutdown(bool) override {}

 private:
  SystemProxySettings& settings_;
};

}  // namespace transportstest
