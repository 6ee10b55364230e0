#include "helpers/proxy-engine/client_connection.h"

namespace proxyengine {
namespace {

using asio::ip::tcp;

constexpr size_t kReadSize = 64 * 1024;
// How long a closing connection keeps reading what the client still sends.
constexpr auto kDrainTime = std::chrono::seconds(2);

}  // namespace

void ConnectionSet::Add(ClientConnection* connection, std::weak_ptr<ClientConnection> handle) {
  connections_.emplace(connection, std::move(handle));
}

void ConnectionSet::Remove(ClientConnection* connection) { connections_.erase(connection); }

void ConnectionSet::AbortAll() {
  std::vector<std::shared_ptr<ClientConnection>> live;
  for (const auto& [pointer, handle] : connections_) {
    if (auto connection = handle.lock()) live.push_back(std::move(connection));
  }
  for (const auto& connection : live) connection->Abort();
}

ClientConnection::ClientConnection(tcp::socket socket, const ProxyListenerOptions& options,
                                   std::shared_ptr<ConnectionSet> connections)
    : options_(options),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      connections_(std::move(connections)) {}

ClientConnection::~ClientConnection() { connections_->Remove(this); }

void ClientConnection::Start() {
  connections_->Add(this, weak_from_this());
  std::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  timer_.expires_after(options_.negotiationTimeout);
  timer_.async_wait([self = shared_from_this()](std::error_code error) {
    if (!error) self->Abort();
  });
  OnReceived();
}

void ClientConnection::Abort() {
  if (ended_) return;
  ended_ = true;
  timer_.cancel();
  std::error_code ignored;
  socket_.close(ignored);
  upstream_.reset();
}

asio::mutable_buffer ClientConnection::ReadBuffer() {
  // Left uninitialised: clearing it for every read would cost more than the
  // reads of a short exchange.
  if (!readBuffer_) readBuffer_.reset(new char[kReadSize]);
  return asio::buffer(readBuffer_.get(), kReadSize);
}

void ClientConnection::ReadMore() {
  socket_.async_read_some(ReadBuffer(), [self = shared_from_this()](std::error_code error, size_t length) {
    if (self->Ended()) return;
    if (length == 0) return self->Abort();
    self->inbox_.append(self->readBuffer_.get(), length);
    if (error) return self->Abort();
    self->OnReceived();
  });
}

void ClientConnection::Send(std::string bytes, std::function<void()> then) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  asio::async_write(socket_, asio::buffer(*data),
                    [self = shared_from_this(), data, then = std::move(then)](std::error_code error,
                                                                             size_t) {
                      if (self->Ended()) return;
                      if (error) return self->Abort();
                      then();
                    });
}

void ClientConnection::SendAndClose(std::string bytes) {
  upstream_.reset();
  Send(std::move(bytes), [this] {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    timer_.expires_after(kDrainTime);
    timer_.async_wait([self = shared_from_this()](std::error_code error) {
      if (!error) self->Abort();
    });
    Drain();
  });
}

void ClientConnection::Drain() {
  socket_.async_read_some(ReadBuffer(), [self = shared_from_this()](std::error_code error, size_t) {
                            if (self->Ended()) return;
                            if (error) return self->Abort();
                            self->Drain();
                          });
}

void ClientConnection::StartRelay(std::unique_ptr<IUpstream> upstream, std::string toUpstream,
                                  bool httpExchange) {
  timer_.cancel();
  upstream_ = std::move(upstream);
  httpExchange_ = httpExchange;
  ReadFromUpstream();
  if (toUpstream.empty()) return ReadFromClient();
  upstream_->Write(std::move(toUpstream), [self = shared_from_this()](std::error_code error) {
    if (self->Ended()) return;
    if (error) return self->Abort();
    self->ReadFromClient();
  });
}

void ClientConnection::ReadFromClient() {
  socket_.async_read_some(ReadBuffer(), [self = shared_from_this()](std::error_code error, size_t length) {
    if (self->Ended()) return;
    if (length > 0) {
      self->upstream_->Write(std::string(self->readBuffer_.get(), length), [self](std::error_code writeError) {
        if (self->Ended()) return;
        if (writeError) return self->Abort();
        self->ReadFromClient();
      });
      return;
    }
    if (error != asio::error::eof) return self->Abort();
    self->clientFinished_ = true;
    self->upstream_->ShutdownWrite();
    self->FinishIfDone();
  });
}

void ClientConnection::ReadFromUpstream() {
  upstream_->ReadSome([self = shared_from_this()](std::error_code error, std::string chunk) {
    if (self->Ended()) return;
    if (!error) {
      if (!self->httpExchange_) return self->SendToClient(std::move(chunk));
      std::string toClient;
      switch (self->responseFilter_.Feed(chunk, toClient)) {
        case ParseStatus::Invalid:
          return self->SendAndClose(HttpSimpleResponse(502, "text/plain", "The origin's answer is not HTTP.\n"));
        case ParseStatus::NeedMore:
          return self->ReadFromUpstream();
        case ParseStatus::Done:
          return self->SendToClient(std::move(toClient));
      }
    }
    if (error != asio::error::eof) return self->Abort();
    if (self->httpExchange_ && !self->responseFilter_.Passing()) {
      return self->SendAndClose(HttpSimpleResponse(502, "text/plain", "The origin sent no answer.\n"));
    }
    self->upstreamFinished_ = true;
    std::error_code ignored;
    self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
    // The one exchange is over once the origin has finished: the client gets a
    // moment to close its side before the connection is dropped.
    if (self->httpExchange_) {
      self->timer_.expires_after(kDrainTime);
      self->timer_.async_wait([self](std::error_code timerError) {
        if (!timerError) self->Abort();
      });
    }
    self->FinishIfDone();
  });
}

void ClientConnection::SendToClient(std::string bytes) {
  Send(std::move(bytes), [this] { ReadFromUpstream(); });
}

void ClientConnection::FinishIfDone() {
  if (clientFinished_ && upstreamFinished_) Abort();
}

}  // namespace proxyengine
