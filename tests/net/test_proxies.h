#pragma once
// Proxies on loopback for tests: tinyproxy, a real HTTP proxy that also tunnels
// CONNECT, and a small URL proxy that answers "/direct/<url-encoded URL>" by
// fetching that URL.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace httplib {
class Server;
}

namespace nettest {

// Something that listens on a loopback port while it exists.
class LoopbackService {
 public:
  virtual ~LoopbackService() = default;
  virtual int Port() const = 0;
};

// tinyproxy on a free loopback port, logging every request it is asked for into
// the test's sandbox. Owned by one thread at a time.
class Tinyproxy : public LoopbackService {
 public:
  static bool Installed();

  // Starts it; Started tells whether it came up.
  Tinyproxy();
  bool Started() const;
  int Port() const override { return port_; }
  std::wstring Address() const { return L"127.0.0.1:" + std::to_wstring(port_); }
  // The targets ("host:port") of the CONNECT requests it received, in order;
  // the log stays readable after the proxy has gone.
  std::vector<std::string> ConnectTargets() const { return ConnectTargets(log_); }
  static std::vector<std::string> ConnectTargets(const std::filesystem::path& log);
  const std::filesystem::path& LogFile() const { return log_; }

 private:
  int port_;
  std::filesystem::path log_;
  std::unique_ptr<tovtest::ChildProcess> process_;
};

// What the URL proxies of one test saw, kept past their end. May be used from
// any thread.
class UrlProxyRecord {
 public:
  void Add(const std::string& target);
  // The request targets, in arrival order.
  std::vector<std::string> Targets() const;

  std::atomic<int> running{0};
  std::atomic<int> lastPort{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
};

// A URL proxy on a free loopback port: "/direct/<url-encoded https URL>" is
// fetched (certificate unchecked; the client pins nothing through it) with the
// method, body and content type of the request, and answered with the status and
// body it got.
class TestUrlProxyServer : public LoopbackService {
 public:
  explicit TestUrlProxyServer(UrlProxyRecord& record);
  TestUrlProxyServer(const TestUrlProxyServer&) = delete;
  TestUrlProxyServer& operator=(const TestUrlProxyServer&) = delete;
  ~TestUrlProxyServer() override;
  int Port() const override { return port_; }

 private:
  UrlProxyRecord& record_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace nettest
