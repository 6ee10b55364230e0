#pragma once
// The proxy engine's dialer for the tunnel: every stream it opens is a
// direct-tcpip channel of the SSH tunnel. The tunnel services its channels on
// the same thread; the two meet only through the tunnel's commands and its
// channel events, which the owner passes on here.
//
// Everything here runs on the io_context's thread.

#include <asio.hpp>

#include <cstdint>
#include <string>
#include <system_error>
#include <unordered_map>

#include "helpers/proxy-engine/upstream.h"
#include "helpers/tunnel-core/ssh_tunnel.h"

namespace tunnelcore {

class TunnelStream;

class TunnelDialer final : public proxyengine::IUpstreamDialer {
 public:
  TunnelDialer(asio::io_context& io, SshTunnel& tunnel) : io_(io), tunnel_(tunnel) {}
  TunnelDialer(const TunnelDialer&) = delete;
  TunnelDialer& operator=(const TunnelDialer&) = delete;

  void Dial(const std::string& host, uint16_t port, DialHandler handler) override;

  // The tunnel's channel events.
  void ChannelOpened(uint64_t id);
  void ChannelFailed(uint64_t id, std::error_code error);
  void ChannelData(uint64_t id, std::string bytes);
  void ChannelWritten(uint64_t id, size_t bytes);
  void ChannelEof(uint64_t id);
  void ChannelClosed(uint64_t id, std::error_code error);

  // Drops the dials still waiting, at shutdown.
  void DropPendingDials();

 private:
  friend class TunnelStream;

  TunnelStream* FindStream(uint64_t id);

  asio::io_context& io_;
  SshTunnel& tunnel_;
  uint64_t nextId_ = 1;
  std::unordered_map<uint64_t, DialHandler> dialing_;
  std::unordered_map<uint64_t, TunnelStream*> streams_;
};

}  // namespace tunnelcore
