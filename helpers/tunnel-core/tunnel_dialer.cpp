#include "helpers/tunnel-core/tunnel_dialer.h"

#include <deque>
#include <functional>

namespace tunnelcore {

namespace {

// Bytes handed to the tunnel and not yet in the channel; beyond this a write
// waits, so a fast client cannot queue without bound behind a slow server.
constexpr size_t kWriteAhead = 1024 * 1024;
// Below the half of the tunnel's read-ahead, at which it fetches held bytes
// again, so it never waits for bytes that are passed on but untold.
constexpr size_t kConsumedBatch = 64 * 1024;

}  // namespace

// One channel as the proxy engine sees it. A handler given to it runs through
// the io_context when it can run at once, and straight from the tunnel's event
// otherwise, since each trip through the io_context costs a turn of it on every
// step of a short exchange. The stream may be gone after a handler has run.
class TunnelStream final : public proxyengine::IUpstream {
 public:
  TunnelStream(TunnelDialer& dialer, uint64_t id) : dialer_(dialer), id_(id) {
    dialer_.streams_.emplace(id_, this);
  }
  TunnelStream(const TunnelStream&) = delete;
  TunnelStream& operator=(const TunnelStream&) = delete;
  ~TunnelStream() override {
    dialer_.streams_.erase(id_);
    if (!closed_) dialer_.tunnel_.Close(id_);
  }

  void ReadSome(ReadHandler handler) override {
    // The engine reads again once it has passed the last chunk on. The tunnel
    // hears of such bytes in batches, since each command costs it a turn.
    untold_ += std::exchange(passing_, 0);
    if (!closed_ && untold_ >= kConsumedBatch) dialer_.tunnel_.Consumed(id_, std::exchange(untold_, 0));
    readHandler_ = std::move(handler);
    if (auto ready = TakeRead()) asio::post(dialer_.io_, std::move(ready));
  }

  void Write(std::string bytes, WriteHandler handler) override {
    unwritten_ += bytes.size();
    if (!error_) dialer_.tunnel_.Write(id_, std::move(bytes));
    writeHandler_ = std::move(handler);
    if (auto ready = TakeWrite()) asio::post(dialer_.io_, std::move(ready));
  }

  void ShutdownWrite() override {
    if (!closed_) dialer_.tunnel_.ShutdownWrite(id_);
  }

  void OnData(std::string bytes) {
    incoming_.push_back(std::move(bytes));
    if (auto ready = TakeRead()) ready();
  }
  void OnWritten(size_t bytes) {
    unwritten_ -= std::min(unwritten_, bytes);
    if (auto ready = TakeWrite()) ready();
  }
  void OnEof() {
    eof_ = true;
    if (auto ready = TakeRead()) ready();
  }
  void OnClosed(std::error_code error) {
    closed_ = true;
    if (error) error_ = error;
    eof_ = true;
    auto read = TakeRead();
    auto write = TakeWrite();
    if (read) read();
    if (write) write();
  }

 private:
  // The waiting read handler bound to what it gets, when it can have something.
  std::function<void()> TakeRead() {
    if (!readHandler_) return nullptr;
    if (!incoming_.empty()) {
      std::string chunk = std::move(incoming_.front());
      incoming_.pop_front();
      // The tunnel hears of these bytes once they are passed on, so that its
      // bound covers the chunk being written too.
      passing_ = chunk.size();
      return [handler = std::exchange(readHandler_, nullptr), chunk = std::move(chunk)]() mutable {
        handler(std::error_code(), std::move(chunk));
      };
    }
    if (!error_ && !eof_) return nullptr;
    return [handler = std::exchange(readHandler_, nullptr), error = error_ ? error_ : asio::error::eof] {
      handler(error, std::string());
    };
  }

  std::function<void()> TakeWrite() {
    if (!writeHandler_ || (!error_ && unwritten_ >= kWriteAhead)) return nullptr;
    return [handler = std::exchange(writeHandler_, nullptr), error = error_] { handler(error); };
  }

  TunnelDialer& dialer_;
  const uint64_t id_;
  std::deque<std::string> incoming_;
  ReadHandler readHandler_;
  WriteHandler writeHandler_;
  size_t unwritten_ = 0;
  // The size of the chunk the engine is passing on.
  size_t passing_ = 0;
  size_t untold_ = 0;
  bool eof_ = false;
  bool closed_ = false;
  std::error_code error_;
};

void TunnelDialer::Dial(const std::string& host, uint16_t port, DialHandler handler) {
  const uint64_t id = nextId_++;
  dialing_.emplace(id, std::move(handler));
  tunnel_.Open(id, host, port);
}

TunnelStream* TunnelDialer::FindStream(uint64_t id) {
  const auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : found->second;
}

void TunnelDialer::ChannelOpened(uint64_t id) {
  const auto found = dialing_.find(id);
  if (found == dialing_.end()) return tunnel_.Close(id);
  DialHandler handler = std::move(found->second);
  dialing_.erase(found);
  handler({}, std::make_unique<TunnelStream>(*this, id));
}

void TunnelDialer::ChannelFailed(uint64_t id, std::error_code error) {
  const auto found = dialing_.find(id);
  if (found == dialing_.end()) return;
  DialHandler handler = std::move(found->second);
  dialing_.erase(found);
  // The engine tells its clients about asio's errors; a channel that is refused
  // is an unreachable host to them.
  const std::error_code told = error == std::errc::timed_out ? std::error_code(asio::error::timed_out)
                               : error == std::errc::not_connected
                                   ? std::error_code(asio::error::not_connected)
                                   : std::error_code(asio::error::host_unreachable);
  handler(told, nullptr);
}

void TunnelDialer::ChannelData(uint64_t id, std::string bytes) {
  if (TunnelStream* stream = FindStream(id)) {
    stream->OnData(std::move(bytes));
  } else {
    tunnel_.Consumed(id, bytes.size());
  }
}

void TunnelDialer::ChannelWritten(uint64_t id, size_t bytes) {
  if (TunnelStream* stream = FindStream(id)) stream->OnWritten(bytes);
}

void TunnelDialer::ChannelEof(uint64_t id) {
  if (TunnelStream* stream = FindStream(id)) stream->OnEof();
}

void TunnelDialer::ChannelClosed(uint64_t id, std::error_code error) {
  if (TunnelStream* stream = FindStream(id)) stream->OnClosed(error);
}

void TunnelDialer::DropPendingDials() { dialing_.clear(); }

}  // namespace tunnelcore
