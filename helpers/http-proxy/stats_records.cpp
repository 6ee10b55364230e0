#include "helpers/http-proxy/stats_records.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "common/http_proxy_protocol.h"

namespace httpproxy {
namespace {

namespace protocol = httpproxyprotocol;

constexpr auto kBytesInterval = std::chrono::milliseconds(100);
// The longest marker and the terminator leave this much of PIPE_BUF to a value.
constexpr size_t kMaxValueBytes = PIPE_BUF - 32;

// Bytes that keep a value readable as one record: printable ASCII but "<", which
// could begin the terminator.
bool StandsForItself(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '<'; }

}  // namespace

std::string RecordValue(std::string_view text, size_t maxBytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string value;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const size_t width = StandsForItself(byte) ? 1 : 3;
    if (value.size() + width > maxBytes) break;
    if (width == 1) {
      value += c;
    } else {
      value += {'%', kHex[byte >> 4], kHex[byte & 0xf]};
    }
  }
  return value;
}

StatsRecords::StatsRecords(asio::io_context& io, int output, bool debug)
    : output_(output), debug_(debug), bytesTimer_(io) {}

void StatsRecords::RequestRelayed(const std::string& target) { Write(protocol::kPageViewHttpMarker, target); }

void StatsRecords::TunnelOpened(const proxyengine::HostPort& destination) {
  const bool v6 = destination.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + destination.host + "]" : destination.host;
  Write(protocol::kPageViewHttpsMarker, host + ":" + std::to_string(destination.port));
}

void StatsRecords::BytesRelayed(size_t count) {
  pendingBytes_ += count;
  if (bytesTimerArmed_) return;
  bytesTimerArmed_ = true;
  bytesTimer_.expires_after(kBytesInterval);
  bytesTimer_.async_wait([this](std::error_code error) {
    bytesTimerArmed_ = false;
    if (!error) Flush();
  });
}

void StatsRecords::Debug(std::string_view text) {
  if (debug_) Write(protocol::kDebugMarker, text);
}

void StatsRecords::Flush() {
  if (pendingBytes_ == 0) return;
  Write(protocol::kBytesTransferredMarker, std::to_string(pendingBytes_));
  pendingBytes_ = 0;
}

void StatsRecords::Write(std::string_view marker, std::string_view value) {
  std::string record(marker);
  record += RecordValue(value, kMaxValueBytes);
  record += protocol::kRecordEnd;
  // The reader skips what lies between records; a line each keeps the output
  // readable for people and line-based tools.
  record += '\n';
  // A reader that has gone is noticed by the client watcher; until then a
  // failed write only loses the record.
  ssize_t written = 0;
  do {
    written = ::write(output_, record.data(), record.size());
  } while (written < 0 && errno == EINTR);
}

}  // namespace httpproxy
