#pragma once
// The dialer that connects straight to the destination over TCP, resolving
// names on this machine.

#include <asio.hpp>

#include <chrono>

#include "helpers/proxy-engine/upstream.h"

namespace proxyengine {

// Used on the io_context's thread.
class DirectDialer final : public IUpstreamDialer {
 public:
  explicit DirectDialer(asio::io_context& io, std::chrono::seconds connectTimeout = std::chrono::seconds(30))
      : io_(io), connectTimeout_(connectTimeout) {}
  DirectDialer(const DirectDialer&) = delete;
  DirectDialer& operator=(const DirectDialer&) = delete;

  void Dial(const std::string& host, uint16_t port, DialHandler handler) override;

 private:
  asio::io_context& io_;
  std::chrono::seconds connectTimeout_;
};

}  // namespace proxyengine
