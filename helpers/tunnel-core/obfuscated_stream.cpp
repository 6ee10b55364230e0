#include "helpers/tunnel-core/obfuscated_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "helpers/tunnel-core/obfuscation_layer.h"

namespace tunnelcore {
namespace {

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool SendAll(int fd, const std::string& bytes, StreamDialer& dialer) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (dialer.Wait(fd, POLLOUT) != WaitResult::Ready) return false;
  }
  return true;
}

// Exactly `count` bytes, and not one more: what follows belongs to the pump.
std::optional<std::string> ReceiveExactly(int fd, size_t count, StreamDialer& dialer) {
  std::string bytes(count, '\0');
  size_t have = 0;
  while (have < count) {
    const ssize_t n = ::recv(fd, bytes.data() + have, count - have, 0);
    if (n > 0) {
      have += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return std::nullopt;
    if (dialer.Wait(fd, POLLIN) != WaitResult::Ready) return std::nullopt;
  }
  return bytes;
}

// Runs the handshake on the connected socket; the keystreams, or nullopt and
// the reason.
std::optional<obfuscation::Ciphers> Handshake(int fd, const std::string& keyword, StreamDialer& dialer,
                                              std::string& error) {
  obfuscation::ClientHandshake handshake(keyword);
  if (!SendAll(fd, handshake.FirstFlight(), dialer)) {
    error = "the obfuscated SSH handshake could not be sent";
    return std::nullopt;
  }
  std::optional<std::string> header = ReceiveExactly(fd, obfuscation::kHeaderBytes, dialer);
  if (!header) {
    error = "the server did not answer the obfuscated SSH handshake";
    return std::nullopt;
  }
  const std::optional<size_t> padding = handshake.ReadServerHeader(std::move(*header));
  if (!padding) {
    error = "the server's obfuscated SSH answer does not match the key";
    return std::nullopt;
  }
  std::optional<std::string> skipped = ReceiveExactly(fd, *padding, dialer);
  if (!skipped) {
    error = "the server's obfuscated SSH answer was cut short";
    return std::nullopt;
  }
  handshake.ReadServerPadding(std::move(*skipped));
  return handshake.TakeCiphers();
}

}  // namespace

int OpenObfuscatedStream(const ServerEntry& server, StreamDialer& dialer, std::string& error) {
  OwnedFd network(dialer.Dial(
      server.ipAddress, static_cast<uint16_t>(ProtocolPort(TunnelProtocol::ObfuscatedSsh, server)), error));
  if (network.Get() < 0) return -1;
  std::optional<obfuscation::Ciphers> ciphers;
  try {
    ciphers = Handshake(network.Get(), server.sshObfuscatedKey, dialer, error);
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  if (!ciphers) return -1;
  int pair[2] = {-1, -1};
  if (!obfuscation::MakePumpPair(pair)) {
    error = "no socketpair for the obfuscated stream";
    return -1;
  }
  const int pumped = pair[1];
  const int carried = network.Release();
  try {
    // Detached: it holds nothing of the maker's and ends with either side.
    std::thread([pumped, carried, keystreams = std::move(*ciphers)]() mutable {
      obfuscation::Pump(pumped, carried, std::move(keystreams), -1);
    }).detach();
  } catch (const std::system_error&) {
    for (int fd : {pair[0], pair[1], carried}) ::close(fd);
    error = "no thread for the obfuscated stream";
    return -1;
  }
  return pair[0];
}

}  // namespace tunnelcore
