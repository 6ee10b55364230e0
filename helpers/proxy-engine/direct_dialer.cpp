/*
 * Resolves a host name, connects to one of its addresses over TCP and hands the socket to the
 * caller as an upstream that reads, writes and half-closes. A timer runs beside the lookup and the
 * connect; whichever settles the dial first calls the handler, and later completions find it gone.
 * The pending operations share ownership of the attempt, so it lives until the last of them has
 * completed.
 */
#include "helpers/proxy-engine/direct_dialer.h"

namespace proxyengine {
namespace {

using asio::ip::tcp;

constexpr size_t kReadSize = 64 * 1024;

// The completion lambdas own what they touch (the buffer, the bytes), never the
// stream itself, so a stream destroyed while an operation is pending is safe.
class TcpUpstream final : public IUpstream {
 public:
  explicit TcpUpstream(tcp::socket socket) : socket_(std::move(socket)) {}
  TcpUpstream(const TcpUpstream&) = delete;
  TcpUpstream& operator=(const TcpUpstream&) = delete;
  ~TcpUpstream() override {
    std::error_code ignored;
    socket_.close(ignored);
  }

  void ReadSome(ReadHandler handler) override {
    // Uninitialised, and shared with the completion so that it outlives the stream.
    if (!buffer_) buffer_.reset(new char[kReadSize]);
    socket_.async_read_some(
        asio::buffer(buffer_.get(), kReadSize),
        [buffer = buffer_, handler = std::move(handler)](std::error_code error, size_t length) {
          // Bytes that came in are delivered without the error; a lasting error shows again on the
          // next read.
          handler(length > 0 ? std::error_code() : error, std::string(buffer.get(), length));
        });
  }

  void Write(std::string bytes, WriteHandler handler) override {
    // One write may take several sends, so the completion keeps the bytes alive until the last of
    // them.
    auto data = std::make_shared<std::string>(std::move(bytes));
    asio::async_write(
        socket_, asio::buffer(*data),
        [data, handler = std::move(handler)](std::error_code error, size_t) { handler(error); });
  }

  void ShutdownWrite() override {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  tcp::socket socket_;
  std::shared_ptr<char[]> buffer_;
};

struct DialAttempt {
  DialAttempt(asio::io_context& io, IUpstreamDialer::DialHandler dialHandler)
      : resolver(io), socket(io), timer(io), handler(std::move(dialHandler)) {}

  void Finish(std::error_code error) {
    if (!handler) return;
    timer.cancel();
    // The handler is emptied before it is called, so a second Finish, such as that of a connect
    // the timeout has aborted, returns at the top.
    auto done = std::move(handler);
    handler = nullptr;
    if (error) {
      done(error, nullptr);
    } else {
      // A failure here is ignored: the connection works without the option, and the handler is
      // still told of success.
      socket.set_option(tcp::no_delay(true), error);
      done({}, std::make_unique<TcpUpstream>(std::move(socket)));
    }
  }

  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  IUpstreamDialer::DialHandler handler;
};

}  // namespace

void DirectDialer::Dial(const std::string& host, uint16_t port, DialHandler handler) {
  auto attempt = std::make_shared<DialAttempt>(io_, std::move(handler));
  attempt->timer.expires_after(connectTimeout_);
  attempt->timer.async_wait([attempt](std::error_code error) {
    // Finish cancels the timer, which then completes here with an error.
    if (error) return;
    attempt->resolver.cancel();
    std::error_code ignored;
    attempt->socket.close(ignored);
    attempt->Finish(asio::error::timed_out);
  });
  attempt->resolver.async_resolve(
      host, std::to_string(port),
      [attempt](std::error_code error, const tcp::resolver::results_type& results) {
        if (error) return attempt->Finish(error);
        asio::async_connect(
            attempt->socket, results,
            [attempt](std::error_code connectError, const tcp::endpoint&) { attempt->Finish(connectError); });
      });
}

}  // namespace proxyengine
