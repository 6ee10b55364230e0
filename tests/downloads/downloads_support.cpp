/*
 * Builds scripted transports behind a catalogue, records window messages other than log lines, and
 * runs a listener whose connections are accepted and left unanswered. The listener's thread alone
 * touches the connection list until the destructor has joined it, so that list needs no lock.
 */
#include "tests/downloads/downloads_support.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

#include "proxy/system_proxy_settings.h"

namespace coretest {

ScriptedCatalog::ScriptedCatalog(IServerRequester* serverRequests) {
  const SystemProxyServices proxyServices{&settings_, nullptr};
  DoStartupSystemProxyWork(proxyServices);
  const auto entry = [&](const std::wstring& displayName, const std::wstring& protocolName) {
    // Copies the names, which may be temporaries of the call that made the entry, and shares the
    // script, so the transports get the same one the test sets. The requester is only a pointer
    // and has to outlive them.
    return TransportCatalogEntry{displayName, protocolName, [=, script = script_] {
                                   return std::make_unique<transportstest::TestTransport>(
                                       protocolName, displayName, script, serverRequests);
                                 }};
  };
  catalog_ = std::make_unique<TransportCatalog>(
      std::vector<TransportCatalogEntry>{entry(L"Tovrane Tunnel", L"CoreTransport"), entry(L"VPN", L"VPN")},
      TransportConnectionServices{proxyServices, {}});
}

bool RecordingWindow::Post(platform::WindowMessage message) {
  if (message.message == platform::WM_TOV_LOG) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(message.message);
  return true;
}

std::vector<unsigned> RecordingWindow::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

SilentListener::SilentListener() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port is left at zero for the kernel to choose and read back by getsockname.
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // A destructor does not run when its constructor throws, so the socket is closed here.
    if (listenFd_ >= 0) close(listenFd_);
    throw std::runtime_error("SilentListener: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd ready{listenFd_, POLLIN, 0};
      // Wakes every 20 ms so that the loop notices stopping_ even if nobody connects.
      if (poll(&ready, 1, 20) <= 0) continue;
      const int connection = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      connections_.push_back(connection);
      ++accepted_;
    }
  });
}

SilentListener::~SilentListener() {
  stopping_ = true;
  acceptor_.join();
  for (const int connection : connections_) close(connection);
  close(listenFd_);
}

std::string IncompressibleBytes(size_t count) {
  std::mt19937 random(20260101);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

}  // namespace coretest
