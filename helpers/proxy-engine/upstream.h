#pragma once
// Where the proxy engine sends the connections it accepts: a dialer opens a byte
// stream to a host and port (a TCP connection, or a channel through a tunnel),
// and the engine relays the client's bytes over it.
//
// Everything here runs on the thread of the io_context the engine runs on. Every
// handler is called later through that io_context, never from inside the call
// that was given it, so a handler may freely destroy the stream.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace proxyengine {

class IUpstream {
 public:
  using ReadHandler = std::function<void(std::error_code, std::string)>;
  using WriteHandler = std::function<void(std::error_code)>;

  // Destroying a stream closes it; handlers still pending are called with an
  // error or dropped.
  virtual ~IUpstream() = default;

  // Delivers the next bytes (never an empty chunk), or asio::error::eof once the
  // far end has finished sending, or another error. One read at a time.
  virtual void ReadSome(ReadHandler handler) = 0;
  // Queues the bytes; the handler runs once the stream can take more. One write
  // at a time.
  virtual void Write(std::string bytes, WriteHandler handler) = 0;
  // Tells the far end that nothing more will be sent.
  virtual void ShutdownWrite() = 0;
};

class IUpstreamDialer {
 public:
  using DialHandler = std::function<void(std::error_code, std::unique_ptr<IUpstream>)>;

  virtual ~IUpstreamDialer() = default;

  // Opens a stream to the host (a name or an address in text form) and port.
  virtual void Dial(const std::string& host, uint16_t port, DialHandler handler) = 0;
};

}  // namespace proxyengine
