#pragma once
// The obfuscation layer under SSH ("OSSH"), shared by the tunnel-core (client)
// and the relay (server). Nothing on the wire is fixed or plain:
//
//   client → server: seed (32 random bytes), then, encrypted with the client's
//                    keystream: check (16), padding length (2, big-endian),
//                    padding (0 to kMaxPadding random bytes), then the SSH bytes;
//   server → client: encrypted with the server's keystream: check (16), padding
//                    length (2), padding, then the SSH bytes.
//
// Keys: HKDF-SHA256 with the keyword as the secret and the seed as the salt gives
// each direction a ChaCha20 key and nonce, and each side a check value; the check
// tells the server that the client holds the keyword (and the client that the
// server does). A server that does not recognise the check answers nothing (see
// the relay's obfuscated SSH service). The SSH session inside is unchanged, its
// host key still pinned by the client; this layer hides it, it does not guard it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace obfuscation {

inline constexpr size_t kSeedBytes = 32;
inline constexpr size_t kCheckBytes = 16;
// The encrypted part of a first flight before its padding: check and length.
inline constexpr size_t kHeaderBytes = kCheckBytes + 2;
// What the server reads before it can tell a client from a probe.
inline constexpr size_t kClientHeaderBytes = kSeedBytes + kHeaderBytes;
inline constexpr size_t kMaxPadding = 4096;

// One direction's ChaCha20 keystream, applied in place. Used by one thread at a time.
class StreamCipher {
 public:
  // 32 bytes of key, then 12 of nonce.
  explicit StreamCipher(std::string_view keyAndNonce);
  StreamCipher(StreamCipher&&) noexcept;
  StreamCipher& operator=(StreamCipher&&) noexcept;
  ~StreamCipher();

  void Apply(char* bytes, size_t size);
  void Apply(std::string& bytes) { Apply(bytes.data(), bytes.size()); }

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The keystreams of one side once its handshake is done.
struct Ciphers {
  StreamCipher send;
  StreamCipher receive;
};

// The client's side of the handshake. Used by one thread.
class ClientHandshake {
 public:
  // Draws the seed and the padding.
  explicit ClientHandshake(std::string_view keyword);

  // Everything the client sends before its SSH bytes.
  const std::string& FirstFlight() const { return firstFlight_; }
  // The server's first kHeaderBytes: the length of the padding that follows, or
  // nullopt when the server does not hold the keyword.
  std::optional<size_t> ReadServerHeader(std::string header);
  // The server's padding, as received; it only moves the keystream on.
  void ReadServerPadding(std::string padding);
  Ciphers TakeCiphers();

 private:
  std::string serverCheck_;
  std::string firstFlight_;
  std::optional<Ciphers> ciphers_;
};

// The server's side of the handshake. Used by one thread.
class ServerHandshake {
 public:
  explicit ServerHandshake(std::string keyword);

  // The client's first kClientHeaderBytes: the length of the padding that
  // follows, or nullopt when the client does not hold the keyword (or is no
  // client at all).
  std::optional<size_t> ReadClientHeader(std::string_view header);
  // The client's seed, once its header has been read.
  const std::string& Seed() const { return seed_; }
  // The client's padding, as received.
  void ReadClientPadding(std::string padding);
  // Everything the server sends before its SSH bytes; draws its padding.
  std::string FirstFlight();
  Ciphers TakeCiphers();

 private:
  std::string keyword_;
  std::string seed_;
  std::string serverCheck_;
  std::optional<Ciphers> ciphers_;
};

// Random bytes from the system's generator.
std::string RandomBytes(size_t count);
// A random number from 0 to `most`, each as likely.
uint32_t RandomUpTo(uint32_t most);

// Waits for the events on the socket; false gives the exchange up (a stop, a
// deadline, a failure).
using SocketWait = std::function<bool(int fd, short events)>;

// The handshake's whole writes and exact reads on a non-blocking socket, waiting
// with `wait` whenever the socket is not ready. A read takes exactly `count`
// bytes and not one more: what follows belongs to the pump. Nullopt or false
// when the peer closes, the socket fails or the wait gives up.
bool SendWhole(int fd, std::string_view bytes, const SocketWait& wait);
std::optional<std::string> ReceiveExactly(int fd, size_t count, const SocketWait& wait);

// A connected pair of local stream sockets, close-on-exec, with buffers large
// enough that neither a pump nor the SSH side waits on the other for room;
// false when none can be had.
bool MakePumpPair(int ends[2]);

// Carries bytes between `plain` (the SSH side, in clear) and `network` (the
// obfuscated side) until either end closes or fails, or `stopFd` (when not -1)
// becomes readable; closes both descriptors. Blocks the calling thread.
void Pump(int plain, int network, Ciphers ciphers, int stopFd);

}  // namespace obfuscation
