#pragma once
// What the two ends of an HTTP-carried tunnel agree on, apart from HTTP itself.
//
// A session is named by a cookie that the client makes once and sends with
// every request: a random session id and a random stream key, sealed to the
// server's cookie key (an anonymous public-key box: only the server opens it,
// and nobody learns who made it), then masked with a key derived from the
// entry's obfuscation keyword and a fresh seed, behind random padding, so that
// no two sessions' cookies share a byte pattern or a length. The cookie's name
// is chosen at random too; the server tries every cookie of a request.
//
// Both byte streams of the session (requests' bodies up, responses' bodies
// down) are masked with a ChaCha20 key stream of their own, derived from the
// stream key and taken at the stream's offset: an observer of plain HTTP sees
// random bytes, never the protocol carried inside.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace meek {

inline constexpr size_t kSessionIdSize = 16;
inline constexpr size_t kStreamKeySize = 32;
inline constexpr size_t kCookieKeySize = 32;

struct SessionSecrets {
  std::array<uint8_t, kSessionIdSize> sessionId{};
  std::array<uint8_t, kStreamKeySize> streamKey{};
  // When the client made the session (seconds since the epoch), so that the
  // server can refuse to start a session from an old cookie played back.
  uint64_t madeAt = 0;
};

struct CookieKeyPair {
  std::string publicKey;   // raw bytes, kCookieKeySize
  std::string privateKey;  // raw bytes, kCookieKeySize
};

// False when the cryptography library cannot start; nothing here works then.
bool Initialize();

// A fresh key pair for the server; a fresh id and key for a session made now.
CookieKeyPair MakeCookieKeyPair();
SessionSecrets MakeSessionSecrets();
// The public half of a private key; empty when the key has the wrong size.
std::string CookiePublicKeyOf(std::string_view privateKey);

// A cookie name of a few lower-case letters, chosen at random.
std::string MakeCookieName();
// The cookie's value (URL-safe Base64 without padding); empty when the public
// key has the wrong size.
std::string MakeCookieValue(const SessionSecrets& secrets, std::string_view publicKey,
                            std::string_view obfuscatedKey);
// The secrets in a cookie's value; nullopt for anything not made for this key
// pair and keyword.
std::optional<SessionSecrets> OpenCookieValue(std::string_view value, const CookieKeyPair& keys,
                                              std::string_view obfuscatedKey);

// One direction of a session's bytes, masked in place. Used by one thread at a
// time; both ends keep one per direction, fed the stream's bytes in order.
class StreamMask {
 public:
  enum class Direction { Up, Down };
  StreamMask(const std::array<uint8_t, kStreamKeySize>& streamKey, Direction direction);

  void Apply(char* bytes, size_t count);
  uint64_t Offset() const { return offset_; }

 private:
  std::array<uint8_t, 32> key_{};
  uint64_t offset_ = 0;
};

}  // namespace meek
