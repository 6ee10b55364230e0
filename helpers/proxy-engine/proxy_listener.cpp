#include "helpers/proxy-engine/proxy_listener.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "helpers/proxy-engine/client_connection.h"

namespace proxyengine {
namespace {

using asio::ip::tcp;

int OpenSpareDescriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

void CloseDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Asio's errors are of a category of its own, which std::errc does not match.
bool IsOutOfDescriptors(const std::error_code& error) {
  return error == asio::error::no_descriptors ||
         error == std::error_code(ENFILE, asio::error::get_system_category());
}

}  // namespace

std::unique_ptr<ProxyListener> ProxyListener::Open(asio::io_context& io, const ProxyListenerOptions& options,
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
      connections_(std::make_shared<ConnectionSet>()),
      spareDescriptor_(OpenSpareDescriptor()) {}

ProxyListener::~ProxyListener() { Close(); }

void ProxyListener::Start() { Accept(); }

void ProxyListener::Close() {
  std::error_code ignored;
  acceptor_.close(ignored);
  retryTimer_.cancel();
  connections_->AbortAll();
  CloseDescriptor(spareDescriptor_);
}

void ProxyListener::Accept() {
  acceptor_.async_accept([this](std::error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (error) return AcceptFailed(error);
    // A client that may not be served is closed without a byte of answer.
    if (MayServe(socket)) Serve(std::move(socket));
    Accept();
  });
}

bool ProxyListener::MayServe(tcp::socket& socket) {
  if (!options_.ownUserOnly) return true;
  const std::optional<uid_t> owner = peerOwners_.OwnerOfPeer(socket.native_handle());
  return owner && *owner == ::geteuid();
}

void ProxyListener::Serve(tcp::socket socket) {
  auto connection = options_.protocol == ProxyProtocol::Socks5
                        ? MakeSocks5Connection(std::move(socket), options_, connections_)
                        : MakeHttpConnection(std::move(socket), options_, connections_);
  connection->Start();
}

void ProxyListener::AcceptFailed(const std::error_code& error) {
  if (IsOutOfDescriptors(error) && RefuseOnePending()) return Accept();
  // Out of descriptors with none in reserve, for example: wait a little rather
  // than spin, and take the reserve back when one is free again.
  retryTimer_.expires_after(std::chrono::milliseconds(100));
  retryTimer_.async_wait([this](std::error_code timerError) {
    if (timerError) return;
    if (spareDescriptor_ < 0) spareDescriptor_ = OpenSpareDescriptor();
    Accept();
  });
}

// A connection left in the queue would wait, its client hanging, until some
// other connection ends; closed, its client learns at once that there is no room.
bool ProxyListener::RefuseOnePending() {
  if (spareDescriptor_ < 0) return false;
  CloseDescriptor(spareDescriptor_);
  // The acceptor is in non-blocking mode since its first asynchronous accept.
  const int pending = ::accept(acceptor_.native_handle(), nullptr, nullptr);
  if (pending >= 0) ::close(pending);
  spareDescriptor_ = OpenSpareDescriptor();
  return pending >= 0;
}

}  // namespace proxyengine
