/*
 * Turns a server entry into a descriptor that carries plain SSH bytes, while the network sees them
 * under the keystreams. The dialed socket goes through the client handshake on the calling thread;
 * then it passes to a detached thread, which pumps between it and one end of a socketpair, and the
 * other end is returned. A failure at any step before that returns -1 and leaves no descriptor of
 * this code open.
 */
#include "helpers/tunnel-core/obfuscated_stream.h"

#include <unistd.h>

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "helpers/tunnel-core/obfuscation_layer.h"

namespace tunnelcore {
namespace {

// Closes the network socket on the early returns, until Release hands it on; a negative descriptor
// is held but not closed.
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

// Runs the handshake on the connected socket; the keystreams, or nullopt and
// the reason.
std::optional<obfuscation::Ciphers> Handshake(int fd, const std::string& keyword, StreamDialer& dialer,
                                              std::string& error) {
  // Every outcome of the dialer's wait other than Ready turns into false, which makes the send or
  // receive in progress give up.
  const obfuscation::SocketWait wait = [&dialer](int socket, short events) {
    return dialer.Wait(socket, events) == WaitResult::Ready;
  };
  obfuscation::ClientHandshake handshake(keyword);
  if (!obfuscation::SendWhole(fd, handshake.FirstFlight(), wait)) {
    error = "the obfuscated SSH handshake could not be sent";
    return std::nullopt;
  }
  std::optional<std::string> header = obfuscation::ReceiveExactly(fd, obfuscation::kHeaderBytes, wait);
  if (!header) {
    error = "the server did not answer the obfuscated SSH handshake";
    return std::nullopt;
  }
  const std::optional<size_t> padding = handshake.ReadServerHeader(std::move(*header));
  if (!padding) {
    error = "the server's obfuscated SSH answer does not match the key";
    return std::nullopt;
  }
  // Exactly the announced padding must be read and decrypted before the ciphers are taken, so that
  // the receive stream stands at the server's first SSH byte.
  std::optional<std::string> skipped = obfuscation::ReceiveExactly(fd, *padding, wait);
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
  // Key derivation and the random generator report failure by exception; it ends here as -1 with a
  // reason, like a refused handshake.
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
  // From here OwnedFd no longer closes the socket: the pump does, or the catch below when the
  // thread cannot start.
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
