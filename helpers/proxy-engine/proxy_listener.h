#pragma once
// A local proxy port of the engine: SOCKS5 (no authentication, CONNECT, names
// resolved by the dialer) or HTTP (CONNECT and absolute-URI requests, one
// exchange per connection), on 127.0.0.1. Each accepted connection negotiates
// its destination and is then relayed over a stream from the dialer. When the
// process runs out of descriptors, new connections are closed at once rather
// than left waiting in the queue.
//
// Everything here runs on the io_context's thread.

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "helpers/proxy-engine/http_head.h"
#include "helpers/proxy-engine/peer_owner.h"
#include "helpers/proxy-engine/upstream.h"

namespace proxyengine {

class ConnectionSet;

// Answers origin-form requests ("GET /path"), which a plain proxy refuses.
class IOriginFormHandler {
 public:
  struct Response {
    int status = 200;
    std::string contentType;
    std::string body;
  };
  using Respond = std::function<void(Response)>;

  virtual ~IOriginFormHandler() = default;
  // Called on the io_context's thread with the request and its whole body;
  // `respond` must be called once, on that thread, possibly later.
  virtual void Handle(const HttpHead& request, std::string body, Respond respond) = 0;
};

// Learns what a port relays, for a helper that reports on its traffic. Called on
// the io_context's thread, in the middle of the engine's work, so it must not
// block for long.
class IRelayObserver {
 public:
  virtual ~IRelayObserver() = default;
  // An HTTP port has reached the origin of an absolute-URI request; the target is
  // as the client wrote it.
  virtual void RequestRelayed(const std::string& target) = 0;
  // An HTTP port has opened the tunnel of a CONNECT request.
  virtual void TunnelOpened(const HostPort& destination) = 0;
  // Bytes sent to a destination or received from it.
  virtual void BytesRelayed(size_t count) = 0;
};

enum class ProxyProtocol { Socks5, Http };

struct ProxyListenerOptions {
  ProxyProtocol protocol = ProxyProtocol::Socks5;
  // 0 picks a free port.
  uint16_t port = 0;
  // Where connections go; without one the HTTP proxy refuses CONNECT and
  // absolute URIs. Not owned; outlives the listener's connections.
  IUpstreamDialer* dialer = nullptr;
  // For the HTTP proxy only; not owned. Without one, origin-form requests get 400.
  IOriginFormHandler* originFormHandler = nullptr;
  // Not owned; outlives the listener's connections. Without one nothing is told.
  IRelayObserver* observer = nullptr;
  // A client that has not named its destination by then is dropped, so idle
  // connections cannot pile up.
  std::chrono::milliseconds negotiationTimeout = std::chrono::seconds(30);
  // The largest request body an origin-form request may carry.
  size_t maxRequestBody = 16 * 1024 * 1024;
  // Serves only clients whose socket belongs to this process's user: every user
  // of the machine can reach 127.0.0.1. A client whose owner cannot be told (its
  // socket already closed, or the system does not say) is refused as well.
  bool ownUserOnly = true;
};

class ProxyListener {
 public:
  // Binds 127.0.0.1 at the port; nullptr and the error (asio::error::address_in_use
  // for a taken port) when it cannot.
  static std::unique_ptr<ProxyListener> Open(asio::io_context& io, const ProxyListenerOptions& options,
                                             std::error_code& error);
  ProxyListener(const ProxyListener&) = delete;
  ProxyListener& operator=(const ProxyListener&) = delete;
  // Closes as Close does.
  ~ProxyListener();

  uint16_t Port() const { return port_; }
  // Begins accepting connections.
  void Start();
  // Stops accepting, releases the port and ends every connection it accepted.
  void Close();

 private:
  ProxyListener(asio::ip::tcp::acceptor acceptor, const ProxyListenerOptions& options);
  void Accept();
  bool MayServe(asio::ip::tcp::socket& socket);
  void Serve(asio::ip::tcp::socket socket);
  void AcceptFailed(const std::error_code& error);
  bool RefuseOnePending();

  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  ProxyListenerOptions options_;
  uint16_t port_ = 0;
  std::shared_ptr<ConnectionSet> connections_;
  PeerOwnerLookup peerOwners_;
  // A descriptor held in reserve (-1 while it cannot be had), given up for a
  // moment to take a connection from the queue when there is no other.
  int spareDescriptor_ = -1;
};

}  // namespace proxyengine
