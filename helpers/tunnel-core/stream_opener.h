#pragma once
// The hook that makes the SSH session's byte stream by tunnel protocol. The
// session maker asks OpenStream for a connected descriptor and gives it to
// libssh, which owns it from then on; what lies beneath (a plain TCP socket, or
// one end of a socketpair whose other end a pump carries through an obfuscation
// layer or HTTP requests) is the protocol's business. Openers reach the network
// only through the StreamDialer the maker passes, so the upstream proxy, the
// attempt's deadline and the stop signal hold for every protocol alike.

#include <cstdint>
#include <string>

#include <optional>

#include "common/server_entry.h"
#include "helpers/tunnel-core/protocol_choice.h"
#include "helpers/tunnel-core/upstream_proxy.h"

namespace tunnelcore {

enum class WaitResult { Ready, TimedOut, Stopped };

// What an opener may ask of the session maker. Used on the attempt's thread.
class StreamDialer {
 public:
  virtual ~StreamDialer() = default;
  // A connected non-blocking TCP socket to the host and port (through the
  // upstream proxy when one is set), owned by the caller; -1 and the reason when
  // none could be had.
  virtual int Dial(const std::string& host, uint16_t port, std::string& error) = 0;
  // Waits until the descriptor is ready for the poll events, the attempt's
  // deadline has passed, or the attempt is called off.
  virtual WaitResult Wait(int fd, short events) = 0;
  // The upstream proxy, for openers whose connections are made by a library
  // of their own (HTTP requests); nullopt when none is set.
  virtual std::optional<UpstreamProxy> Proxy() const { return std::nullopt; }
};

// A connected descriptor carrying the SSH bytes to and from the server over the
// protocol, owned by the caller; -1 and the reason when it could not be made.
// Called on the attempt's thread.
int OpenStream(TunnelProtocol protocol, const ServerEntry& server, StreamDialer& dialer, std::string& error);

}  // namespace tunnelcore
