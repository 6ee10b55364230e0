#pragma once
// One accepted client of a proxy port (internal to the engine): the negotiation
// of its destination, done by a protocol subclass, then the relay of bytes in
// both directions between the client and the dialed stream, with half-closes
// passed on. Runs on the io_context's thread; kept alive by its pending handlers.

#include <asio.hpp>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "helpers/proxy-engine/proxy_listener.h"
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

  // Reads more of the negotiation, then calls OnReceived.
  void ReadMore();
  // Sends the bytes to the client, then runs `then`.
  void Send(std::string bytes, std::function<void()> then);
  // Sends the bytes, then ends the connection gracefully: what the client still
  // sends is read and dropped for a moment, so that the answer is not lost to a
  // reset.
  void SendAndClose(std::string bytes);
  // Negotiation done: relays between the client and the stream, first sending
  // `toUpstream`. With `httpExchange`, the origin's response heads are rewritten
  // and the connection ends when the origin has finished.
  void StartRelay(std::unique_ptr<IUpstream> upstream, std::string toUpstream, bool httpExchange);
  bool Ended() const { return ended_; }
  // For waits whose length the connection does not control (an answer being made).
  void StopNegotiationTimer() { timer_.cancel(); }

  const ProxyListenerOptions options_;
  // Received and not yet used.
  std::string inbox_;

 private:
  asio::mutable_buffer ReadBuffer();
  void ReadFromClient();
  void ReadFromUpstream();
  void SendToClient(std::string bytes);
  void Drain();
  void FinishIfDone();

  asio::ip::tcp::socket socket_;
  // One read at a time uses it.
  std::unique_ptr<char[]> readBuffer_;
  asio::steady_timer timer_;
  std::shared_ptr<ConnectionSet> connections_;
  std::unique_ptr<IUpstream> upstream_;
  ResponseHeadFilter responseFilter_;
  bool httpExchange_ = false;
  bool clientFinished_ = false;
  bool upstreamFinished_ = false;
  bool ended_ = false;
};

// The two protocols.
std::shared_ptr<ClientConnection> MakeSocks5Connection(asio::ip::tcp::socket socket,
                                                       const ProxyListenerOptions& options,
                                                       std::shared_ptr<ConnectionSet> connections);
std::shared_ptr<ClientConnection> MakeHttpConnection(asio::ip::tcp::socket socket,
                                                     const ProxyListenerOptions& options,
                                                     std::shared_ptr<ConnectionSet> connections);

}  // namespace proxyengine
