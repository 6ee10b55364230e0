#pragma once
// One accepted client of a proxy port (internal to the engine): the negotiation
// of its destination, done by a protocol subclass, then the relay of bytes in
// both directions between the client and the dialed stream, with half-closes
// passed on. Runs on the io_context's thread; kept alive by its pending handlers.

#include <asio.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "helpers/proxy-engine/proxy_listener.h"
#include "helpers/proxy-engine/request_body_filter.h"
#include "helpers/proxy-engine/response_head_filter.h"
#include "helpers/proxy-engine/upstream.h"

namespace proxyengine {

class ClientConnection;

// The live connections of one listener, so that closing it can end them.
class ConnectionSet {
 public:
  void Add(ClientConnection* connection, std::weak_ptr<ClientConnection> handle);
  void Remove(ClientConnection* connection);
  void AbortAll();

 private:
  std::unordered_map<ClientConnection*, std::weak_ptr<ClientConnection>> connections_;
};

// Each connection owns its reads and its lifetime. At most one read of the
// client socket is in flight, and its completion acts by the state the
// connection is in by then; the stream to the upstream is held until the
// connection has ended, and every handler checks for that first.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  ClientConnection(asio::ip::tcp::socket socket, const ProxyListenerOptions& options,
                   std::shared_ptr<ConnectionSet> connections);
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;
  virtual ~ClientConnection();

  void Start();
  // Ends the connection at once.
  void Abort();

 protected:
  // Called whenever new bytes have arrived in inbox_ during the negotiation.
  virtual void OnReceived() = 0;

  // Reads more from the client unless a read is in flight already; its
  // completion acts by the state then (in the negotiation: calls OnReceived).
  void ReadMore();
  // Sends the bytes to the client, then runs `then`.
  void Send(std::string bytes, std::function<void()> then);
  // Sends the bytes, then ends the connection gracefully: what the client still
  // sends is read and dropped for a moment, so that the answer is not lost to a
  // reset.
  void SendAndClose(std::string bytes);
  // Negotiation done: relays between the client and the stream, first sending
  // `toUpstream`, then what the client sent beyond its negotiation. With
  // `requestBody`, the connection carries one HTTP exchange: only that body
  // follows the request head, the origin's response heads are rewritten, and the
  // connection ends when the origin has finished.
  void StartRelay(std::unique_ptr<IUpstream> upstream, std::string toUpstream,
                  std::optional<RequestBodyFilter> requestBody = std::nullopt);
  // Handlers of the negotiation go on only while this holds.
  bool Negotiating() const { return state_ == State::Negotiating; }
  // For waits whose length the connection does not control (an answer being made).
  void StopNegotiationTimer() { timer_.cancel(); }

  const ProxyListenerOptions options_;
  // Received and not yet used.
  std::string inbox_;

 private:
  enum class State {
    Negotiating,
    Relaying,
    Answering,  // the last answer on its way; the client's bytes are dropped
    Draining,   // the answer sent; waiting a moment for the client to close
    Ended,
  };

  asio::mutable_buffer ReadBuffer();
  void ReceivedInNegotiation(std::error_code error, std::string_view bytes);
  void ReceivedInRelay(std::error_code error, std::string_view bytes);
  void ReceivedWhileClosing(std::error_code error);
  void WriteToUpstream(std::string bytes);
  void ReadFromUpstream();
  void PassResponse(std::string_view bytes);
  void UpstreamFinished(std::error_code error);
  void SendToClient(std::string bytes);
  void FinishIfDone();

  asio::ip::tcp::socket socket_;
  // The one read of the client uses it.
  std::unique_ptr<char[]> readBuffer_;
  bool clientReading_ = false;
  asio::steady_timer timer_;
  std::shared_ptr<ConnectionSet> connections_;
  State state_ = State::Negotiating;
  std::unique_ptr<IUpstream> upstream_;
  // Present for an HTTP exchange.
  std::optional<RequestBodyFilter> requestBody_;
  ResponseHeadFilter responseFilter_;
  bool clientFinished_ = false;
  bool upstreamFinished_ = false;
};

// The two protocols.
std::shared_ptr<ClientConnection> MakeSocks5Connection(asio::ip::tcp::socket socket,
                                                       const ProxyListenerOptions& options,
                                                       std::shared_ptr<ConnectionSet> connections);
std::shared_ptr<ClientConnection> MakeHttpConnection(asio::ip::tcp::socket socket,
                                                     const ProxyListenerOptions& options,
                                                     std::shared_ptr<ConnectionSet> connections);

}  // namespace proxyengine
