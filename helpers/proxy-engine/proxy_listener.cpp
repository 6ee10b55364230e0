#include "helpers/proxy-engine/proxy_listener.h"

#include "helpers/proxy-engine/client_connection.h"

namespace proxyengine {

using asio::ip::tcp;

std::unique_ptr<ProxyListener> ProxyListener::Open(asio::io_context& io,
                                                   const ProxyListenerOptions& options,
                                                   std::error_code& error) {
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  acceptor.open(endpoint.protocol(), error);
  // Lets a restarted proxy take its port back from connections still in
  // TIME_WAIT; a port another socket listens on still fails with "in use".
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return nullptr;
  return std::unique_ptr<ProxyListener>(new ProxyListener(std::move(acceptor), options));
}

ProxyListener::ProxyListener(tcp::acceptor acceptor, const ProxyListenerOptions& options)
    : acceptor_(std::move(acceptor)),
      retryTimer_(acceptor_.get_executor()),
      options_(options),
      port_(acceptor_.local_endpoint().port()),
      connections_(std::make_shared<ConnectionSet>()) {}

ProxyListener::~ProxyListener() { Close(); }

void ProxyListener::Start() { Accept(); }

void ProxyListener::Close() {
  std::error_code ignored;
  acceptor_.close(ignored);
  retryTimer_.cancel();
  connections_->AbortAll();
}

void ProxyListener::Accept() {
  acceptor_.async_accept([this](std::error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (error) {
      // Out of descriptors, for example: wait a little rather than spin.
      retryTimer_.expires_after(std::chrono::milliseconds(100));
      retryTimer_.async_wait([this](std::error_code timerError) {
        if (!timerError) Accept();
      });
      return;
    }
    auto connection = options_.protocol == ProxyProtocol::Socks5
                          ? MakeSocks5Connection(std::move(socket), options_, connections_)
                          : MakeHttpConnection(std::move(socket), options_, connections_);
    connection->Start();
    Accept();
  });
}

}  // namespace proxyengine
