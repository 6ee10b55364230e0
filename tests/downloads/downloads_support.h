#pragma once
// What the download tests share: transports that fail or connect as scripted,
// behind a real catalogue with proxy settings in memory; the main window's
// messages; and a storage host that accepts connections and never answers.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/window_messages.h"
#include "tests/transports/test_transport.h"
#include "transports/transport_catalog.h"

namespace coretest {

// "Tovrane Tunnel" (CoreTransport) and "VPN", both following one script.
class ScriptedCatalog {
 public:
  // The transports make their handshakes through serverRequests, if given.
  explicit ScriptedCatalog(IServerRequester* serverRequests = nullptr);
  ScriptedCatalog(const ScriptedCatalog&) = delete;
  ScriptedCatalog& operator=(const ScriptedCatalog&) = delete;

  TransportCatalog& Catalog() { return *catalog_; }
  transportstest::Script& Script() { return *script_; }

 private:
  transportstest::MemoryInternetSettings settings_;
  std::shared_ptr<transportstest::Script> script_ = std::make_shared<transportstest::Script>();
  std::unique_ptr<TransportCatalog> catalog_;
};

// Installed as the main window for its life; records what is posted, log lines
// aside. May be posted to from any thread.
class RecordingWindow : public platform::IMainWindow {
 public:
  RecordingWindow() { platform::SetMainWindow(this); }
  RecordingWindow(const RecordingWindow&) = delete;
  RecordingWindow& operator=(const RecordingWindow&) = delete;
  ~RecordingWindow() override { platform::SetMainWindow(nullptr); }

  bool Post(platform::WindowMessage message) override;
  std::vector<unsigned> Messages();

 private:
  std::mutex mutex_;
  std::vector<unsigned> messages_;
};

// A TCP listener on 127.0.0.1 that accepts every connection and never sends a
// byte: a host where a request gets stuck until it is stopped.
class SilentListener {
 public:
  SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener();

  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> connections_;
  std::thread acceptor_;
};

// Bytes that packing cannot shrink, the same on every call: what makes a package
// of a wanted size.
std::string IncompressibleBytes(size_t count);

}  // namespace coretest
