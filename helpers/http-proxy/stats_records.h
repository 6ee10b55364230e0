#pragma once
// Writes the records that the client reads from the program's standard output:
// one for every request relayed to an origin, one for every tunnel opened, the
// bytes relayed (summed and written at most every 100 ms, so that a bulk
// transfer costs no write of its own per chunk) and debug texts.
//
// Each record leaves in one write of at most the size that a pipe passes
// without interleaving or splitting (PIPE_BUF), so the reader always finds
// records whole. A value never holds a "<" (which could begin the terminator),
// a control character or a NUL (which would end the reader's chunk early): such bytes
// are percent-encoded, and a value too long for one record is cut.
//
// Everything here runs on the io_context's thread.

#include <asio.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/proxy-engine/proxy_listener.h"

namespace httpproxy {

class StatsRecords final : public proxyengine::IRelayObserver {
 public:
  // Writes to the descriptor, which stays the caller's; `debug` enables Debug().
  StatsRecords(asio::io_context& io, int output, bool debug);
  StatsRecords(const StatsRecords&) = delete;
  StatsRecords& operator=(const StatsRecords&) = delete;

  void RequestRelayed(const std::string& target) override;
  void TunnelOpened(const proxyengine::HostPort& destination) override;
  void BytesRelayed(size_t count) override;

  void Debug(std::string_view text);
  // Writes the bytes not yet written, at once.
  void Flush();

 private:
  void Write(std::string_view marker, std::string_view value);

  const int output_;
  const bool debug_;
  asio::steady_timer bytesTimer_;
  bool bytesTimerArmed_ = false;
  uint64_t pendingBytes_ = 0;
};

// A value as it may stand in a record (see above).
std::string RecordValue(std::string_view text, size_t maxBytes);

}  // namespace httpproxy
