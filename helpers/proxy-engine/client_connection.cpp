#include "helpers/proxy-engine/client_connection.h"

#include <limits>

namespace proxyengine {
namespace {

using asio::ip::tcp;

constexpr size_t kReadSize = 64 * 1024;
// How long a closing connection keeps reading what the client still sends.
constexpr auto kDrainTime = std::chrono::seconds(2);

// A write's completion condition that offers the socket all that is left in
// each system call; asio's own offers 64 KiB, which takes a large chunk from a
// tunnel in many calls and as many wake-ups of the reader.
size_t WholeRestAtOnce(const std::error_code& error, size_t) {
  return error ? 0 : std::numeric_limits<size_t>::max();
}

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
  if (state_ == State::Ended) return;
  state_ = State::Ended;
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
  if (clientReading_ || state_ == State::Ended) return;
  clientReading_ = true;
  socket_.async_read_some(ReadBuffer(), [self = shared_from_this()](std::error_code error, size_t length) {
    self->clientReading_ = false;
    const std::string_view bytes(self->readBuffer_.get(), length);
    switch (self->state_) {
      case State::Negotiating:
        return self->ReceivedInNegotiation(error, bytes);
      case State::Relaying:
        return self->ReceivedInRelay(error, bytes);
      case State::Answering:
      case State::Draining:
        return self->ReceivedWhileClosing(error);
      case State::Ended:
        return;
    }
  });
}

void ClientConnection::ReceivedInNegotiation(std::error_code error, std::string_view bytes) {
  if (error) return Abort();
  inbox_.append(bytes);
  OnReceived();
}

void ClientConnection::ReceivedInRelay(std::error_code error, std::string_view bytes) {
  if (error == asio::error::eof) {
    clientFinished_ = true;
    upstream_->ShutdownWrite();
    return FinishIfDone();
  }
  if (error) return Abort();
  if (!requestBody_) return WriteToUpstream(std::string(bytes));
  std::string toOrigin;
  if (requestBody_->Feed(bytes, toOrigin) == ParseStatus::Invalid) return Abort();
  WriteToUpstream(std::move(toOrigin));
}

void ClientConnection::ReceivedWhileClosing(std::error_code error) {
  if (!error) return ReadMore();
  // A client that has finished sending may still be reading the answer.
  if (error == asio::error::eof && state_ == State::Answering) {
    clientFinished_ = true;
    return;
  }
  Abort();
}

void ClientConnection::Send(std::string bytes, std::function<void()> then) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  asio::async_write(socket_, asio::buffer(*data), WholeRestAtOnce,
                    [self = shared_from_this(), data, then = std::move(then)](std::error_code error, size_t) {
                      if (self->state_ == State::Ended) return;
                      if (error) return self->Abort();
                      then();
                    });
}

void ClientConnection::SendAndClose(std::string bytes) {
  state_ = State::Answering;
  Send(std::move(bytes), [this] {
    state_ = State::Draining;
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (clientFinished_) return Abort();
    timer_.expires_after(kDrainTime);
    timer_.async_wait([self = shared_from_this()](std::error_code error) {
      if (!error) self->Abort();
    });
    ReadMore();
  });
}

void ClientConnection::StartRelay(std::unique_ptr<IUpstream> upstream, std::string toUpstream,
                                  std::optional<RequestBodyFilter> requestBody) {
  timer_.cancel();
  state_ = State::Relaying;
  upstream_ = std::move(upstream);
  requestBody_ = std::move(requestBody);
  if (!requestBody_) {
    toUpstream += inbox_;
  } else if (requestBody_->Feed(inbox_, toUpstream) == ParseStatus::Invalid) {
    return Abort();
  }
  inbox_.clear();
  ReadFromUpstream();
  WriteToUpstream(std::move(toUpstream));
}

void ClientConnection::WriteToUpstream(std::string bytes) {
  if (bytes.empty()) return ReadMore();
  if (options_.observer != nullptr) options_.observer->BytesRelayed(bytes.size());
  upstream_->Write(std::move(bytes), [self = shared_from_this()](std::error_code error) {
    if (self->state_ == State::Ended) return;
    // An origin that takes no more still answers, or fails to, on the other
    // direction, which then ends the exchange; until then the client's bytes
    // go nowhere.
    if (error && self->state_ == State::Relaying && !self->requestBody_) return self->Abort();
    self->ReadMore();
  });
}

void ClientConnection::ReadFromUpstream() {
  upstream_->ReadSome([self = shared_from_this()](std::error_code error, std::string chunk) {
    // Once the connection is closing, the upstream is no longer heard.
    if (self->state_ != State::Relaying) return;
    if (error) return self->UpstreamFinished(error);
    if (self->options_.observer != nullptr) self->options_.observer->BytesRelayed(chunk.size());
    if (self->requestBody_) return self->PassResponse(chunk);
    self->SendToClient(std::move(chunk));
  });
}

void ClientConnection::PassResponse(std::string_view bytes) {
  std::string toClient;
  if (responseFilter_.Feed(bytes, toClient) == ParseStatus::Invalid) {
    return SendAndClose(HttpSimpleResponse(502, "text/plain", "The origin's answer is not HTTP.\n"));
  }
  // Interim heads go on at once: a client may wait for one before it sends its body.
  if (toClient.empty()) return ReadFromUpstream();
  SendToClient(std::move(toClient));
}

void ClientConnection::UpstreamFinished(std::error_code error) {
  if (requestBody_ && !responseFilter_.Passing()) {
    return SendAndClose(HttpSimpleResponse(502, "text/plain", "The origin sent no answer.\n"));
  }
  if (error != asio::error::eof) return Abort();
  upstreamFinished_ = true;
  std::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  // The one exchange is over once the origin has finished: the client gets a
  // moment to close its side before the connection is dropped.
  if (requestBody_) {
    timer_.expires_after(kDrainTime);
    timer_.async_wait([self = shared_from_this()](std::error_code timerError) {
      if (!timerError) self->Abort();
    });
  }
  FinishIfDone();
}

void ClientConnection::SendToClient(std::string bytes) {
  Send(std::move(bytes), [this] {
    if (state_ == State::Relaying) ReadFromUpstream();
  });
}

void ClientConnection::FinishIfDone() {
  if (clientFinished_ && upstreamFinished_) Abort();
}

}  // namespace proxyengine
