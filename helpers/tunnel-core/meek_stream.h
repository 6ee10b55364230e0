#pragma once
// The tunnel's byte stream carried in HTTP requests and responses ("meek"; the
// wire format is in common/meek_wire.h), for servers that can be reached only
// through a web server, or only through a front:
//
//   UNFRONTED-MEEK        plain HTTP to the server's meek port;
//   UNFRONTED-MEEK-HTTPS  HTTPS to that port, the certificate pinned to the
//                         server's web certificate;
//   FRONTED-MEEK          HTTPS to a fronting address, with the fronting domain
//                         as the TLS server name (checked against the trust
//                         store, which the usual SSL_CERT_FILE may name) and the
//                         fronting host only inside, as the HTTP Host, so an
//                         observer sees a connection to the front alone.
//
// The SSH session is given one end of a socket pair; a thread of the stream
// pumps the other end: whatever SSH has written goes out as the body of the
// next POST, and each response's body is written back. One request is in
// flight at a time, which keeps both streams in order without sequence
// numbers; the server holds an empty request for a moment so that answers ride
// back at once. When neither side has anything to say, requests space out
// (100 ms, doubling up to 5 s) and come back to full pace as soon as a byte
// moves. A failed exchange ends the stream: the SSH session sees its end and
// the tunnel is made anew.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/server_entry.h"
#include "helpers/tunnel-core/protocol_choice.h"
#include "helpers/tunnel-core/stream_opener.h"
#include "helpers/tunnel-core/upstream_proxy.h"

namespace tunnelcore {

// Where and how the requests of one protocol go.
struct MeekEndpoint {
  std::string url;
  // libcurl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" for the front; empty: none.
  std::string connectTo;
  // The HTTP Host when it is not the URL's.
  std::string hostHeader;
  // base64 DER of the certificate the server must present; empty: the trust store decides.
  std::string pinnedCertificate;
  // The address the TCP connection goes to, for the upstream proxy's bypass list.
  std::string peerAddress;
  std::string cookiePublicKey;  // raw
  std::string obfuscatedKey;
};

// The endpoint of the entry for a meek protocol (a fronting address picked at
// random); nullopt and the reason when the entry cannot carry it.
std::optional<MeekEndpoint> MeekEndpointFor(const ServerEntry& entry, TunnelProtocol protocol,
                                            std::string& error);

// OpenStream's case for the meek protocols: the stream's pump runs on a
// thread of its own, which owns it and ends with either side.
int OpenMeekStream(TunnelProtocol protocol, const ServerEntry& server, StreamDialer& dialer,
                   std::string& error);

// How long to wait before a request that carries nothing.
class MeekPollSchedule {
 public:
  static constexpr std::chrono::milliseconds kFirstIdleWait{100};
  static constexpr std::chrono::milliseconds kLongestIdleWait{5000};

  // After an exchange: no wait when it moved bytes either way, else the idle
  // wait, twice the last one up to the longest.
  std::chrono::milliseconds After(bool movedBytes);

 private:
  std::chrono::milliseconds idleWait_{0};
};

// One session. Opened on the thread that makes sessions; pumped on a thread
// that owns it.
class MeekStream {
 public:
  MeekStream(MeekEndpoint endpoint, std::optional<UpstreamProxy> proxy);
  MeekStream(const MeekStream&) = delete;
  MeekStream& operator=(const MeekStream&) = delete;
  ~MeekStream();

  // Makes the session with a first exchange. The descriptor for the SSH
  // session, now the caller's; -1 and the reason when the server could not be
  // reached, or `calledOff` (asked now and then) said so first.
  int Open(const std::function<bool()>& calledOff, std::string& error);
  // Carries the bytes until the SSH side closes, an exchange fails or Stop;
  // then the SSH side sees the end of its stream. Once, after a good Open.
  void Pump();
  // Ends the pump soon. Any thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tunnelcore
