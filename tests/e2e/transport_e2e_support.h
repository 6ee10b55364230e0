#pragma once
// What the end-to-end tests of the transports share: the user's own proxy
// settings in place of the desktop's, a web site on loopback, fetches through
// the client's local proxies, and the states the page and the tray are shown.

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_manager.h"
#include "core/connection_services.h"
#include "platform/internet_settings.h"
#include "transports/core_transport.h"

namespace tovtest {

inline constexpr std::chrono::seconds kEndToEndDeadline{60};

// The settings the user had before the client ran: every run must give them back.
extern const platform::ConnectionProxyOptions kUsersOwnProxy;

// Keeps the test off the developer's desktop session, puts the user's own
// settings in place and does the client's start-up work on them.
void UseTheUsersOwnProxySettings();

// The desktop's proxy server setting as it stands.
std::string DefaultProxy();

// The web site the user visits, on loopback: the relay forwards only there.
// "/page" answers with the page given, "/home" with "home".
class Origin {
 public:
  explicit Origin(std::string page);
  ~Origin();
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  std::string Url(const std::string& path) const;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::string SocksProxy(int port);
std::string HttpProxy(int port);
// The body of the page fetched through the proxy (a URL of SocksProxy or
// HttpProxy), or the reason it was not.
std::string Fetch(const std::string& proxy, const std::string& url);

// The states the page and the tray would be shown, in order, and the local
// proxy ports of the last connection. Its calls may come from any thread.
class RecordingNotifier : public IStateNotifier {
 public:
  void SetStateStarting(const std::wstring&) override { Add("starting", 0, 0); }
  void SetStateConnected(const std::wstring&, int socksPort, int httpPort) override {
    Add("connected", socksPort, httpPort);
  }
  void SetStateStopping() override { Add("stopping", 0, 0); }
  void SetStateStopped() override { Add("stopped", 0, 0); }

  int Count(const std::string& state) const;
  int SocksPort() const;
  int HttpPort() const;

 private:
  void Add(const char* state, int socksPort, int httpPort);

  mutable std::mutex mutex_;
  std::vector<std::string> states_;
  int socksPort_ = 0;
  int httpPort_ = 0;
};

// Only the servers of the test: none that the build may carry.
CoreTransportOptions WithoutEmbeddedServers();

// Fails the test when the manager has not reached the state within the deadline.
void AwaitState(const ConnectionManager& manager, ManagerState state);

}  // namespace tovtest
