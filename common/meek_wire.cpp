/*
 * Builds and opens the cookie that carries a session's secrets, and masks the session's two byte
 * streams. The client's path runs from fresh secrets through a sealed box, a mask and Base64 to
 * the cookie text; the server undoes those steps in reverse and gives up at the first that fails.
 * The keys for the cookie mask and for the two stream directions come from one hash, told apart by
 * context strings. Both ends must therefore share the constants, the byte layout and the contexts
 * exactly. The libsodium library has to be initialised before the rest is used.
 */
#include "common/meek_wire.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace meek {
namespace {

constexpr uint8_t kCookieVersion = 1;
constexpr size_t kTimeSize = 8;
constexpr size_t kSeedSize = 16;
// Random padding before the sealed box: 0 to this many bytes.
constexpr size_t kMaxPadding = 63;
// 48 bytes of box overhead, then version 1, session id 16, stream key 32 and time 8: 105 bytes.
constexpr size_t kSealedSize = crypto_box_SEALBYTES + 1 + kSessionIdSize + kStreamKeySize + kTimeSize;
// Distinct contexts keep keys made from the same material apart; changing one makes the two ends
// derive different keys.
constexpr char kCookieMaskContext[] = "tovrane3 meek cookie mask";
constexpr char kUpContext[] = "tovrane3 meek up";
constexpr char kDownContext[] = "tovrane3 meek down";
constexpr size_t kBlockSize = 64;

using Key = std::array<uint8_t, 32>;

// Unkeyed BLAKE2b over context, material and salt in that order. No lengths are hashed in, so the
// inputs are simply joined; here the salt is either the fixed-size seed or empty.
Key Derive(std::string_view context, const uint8_t* material, size_t materialSize, const uint8_t* salt,
           size_t saltSize) {
  Key key{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, key.size());
  crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(context.data()), context.size());
  crypto_generichash_update(&state, material, materialSize);
  crypto_generichash_update(&state, salt, saltSize);
  crypto_generichash_final(&state, key.data(), key.size());
  return key;
}

Key CookieMaskKey(std::string_view obfuscatedKey, const uint8_t* seed) {
  return Derive(kCookieMaskContext, reinterpret_cast<const uint8_t*>(obfuscatedKey.data()),
                obfuscatedKey.size(), seed, kSeedSize);
}

// The cookie's masked part uses a key made for it alone, so a zero nonce is safe.
void MaskCookie(const Key& key, uint8_t* bytes, size_t count) {
  const std::array<uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> nonce{};
  crypto_stream_chacha20_ietf_xor(bytes, bytes, count, nonce.data(), key.data());
}

}  // namespace

// sodium_init returns 1 when the library is already running, so repeated calls succeed too.
bool Initialize() { return sodium_init() >= 0; }

CookieKeyPair MakeCookieKeyPair() {
  std::string publicKey(crypto_box_PUBLICKEYBYTES, '\0');
  std::string privateKey(crypto_box_SECRETKEYBYTES, '\0');
  crypto_box_keypair(reinterpret_cast<uint8_t*>(publicKey.data()),
                     reinterpret_cast<uint8_t*>(privateKey.data()));
  return {publicKey, privateKey};
}

SessionSecrets MakeSessionSecrets() {
  SessionSecrets secrets;
  randombytes_buf(secrets.sessionId.data(), secrets.sessionId.size());
  randombytes_buf(secrets.streamKey.data(), secrets.streamKey.size());
  // Wall-clock time, since a steady clock's value would mean nothing on the other machine.
  secrets.madeAt = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  return secrets;
}

std::string CookiePublicKeyOf(std::string_view privateKey) {
  // The library call reads a fixed 32 bytes whatever the string's length.
  if (privateKey.size() != crypto_box_SECRETKEYBYTES) return {};
  std::string publicKey(crypto_box_PUBLICKEYBYTES, '\0');
  crypto_scalarmult_base(reinterpret_cast<uint8_t*>(publicKey.data()),
                         reinterpret_cast<const uint8_t*>(privateKey.data()));
  return publicKey;
}

std::string MakeCookieName() {
  // The upper bound is exclusive, so the name has 1 to 6 letters.
  std::string name(1 + randombytes_uniform(6), 'a');
  for (char& letter : name) letter = static_cast<char>('a' + randombytes_uniform(26));
  return name;
}

std::string MakeCookieValue(const SessionSecrets& secrets, std::string_view publicKey,
                            std::string_view obfuscatedKey) {
  if (publicKey.size() != crypto_box_PUBLICKEYBYTES) return {};
  std::vector<uint8_t> plain;
  plain.push_back(kCookieVersion);
  plain.insert(plain.end(), secrets.sessionId.begin(), secrets.sessionId.end());
  plain.insert(plain.end(), secrets.streamKey.begin(), secrets.streamKey.end());
  // Lowest byte first, whatever the machine's byte order: 0x0102 is written as 02 01 and six
  // zeros.
  for (size_t i = 0; i < kTimeSize; ++i) plain.push_back(static_cast<uint8_t>(secrets.madeAt >> (8 * i)));

  const size_t padding = randombytes_uniform(kMaxPadding + 1);
  // Layout: seed, padding length, padding, sealed box. With 10 bytes of padding that is 16 + 1 +
  // 10 + 105 = 132 bytes.
  std::vector<uint8_t> cookie(kSeedSize + 1 + padding + kSealedSize);
  // Also fills the length byte, so the real length must be written after this.
  randombytes_buf(cookie.data(), kSeedSize + 1 + padding);
  cookie[kSeedSize] = static_cast<uint8_t>(padding);
  uint8_t* sealed = cookie.data() + kSeedSize + 1 + padding;
  if (crypto_box_seal(sealed, plain.data(), plain.size(),
                      reinterpret_cast<const uint8_t*>(publicKey.data())) != 0) {
    return {};
  }
  sodium_memzero(plain.data(), plain.size());
  // The seed stays unmasked because the server needs it to derive the mask key.
  MaskCookie(CookieMaskKey(obfuscatedKey, cookie.data()), cookie.data() + kSeedSize,
             cookie.size() - kSeedSize);

  std::string text(sodium_base64_encoded_len(cookie.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), cookie.data(), cookie.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length counts a terminating NUL, which is cut off here: 122 bytes give 163
  // characters.
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::optional<SessionSecrets> OpenCookieValue(std::string_view value, const CookieKeyPair& keys,
                                              std::string_view obfuscatedKey) {
  if (keys.publicKey.size() != crypto_box_PUBLICKEYBYTES ||
      keys.privateKey.size() != crypto_box_SECRETKEYBYTES) {
    return std::nullopt;
  }
  constexpr size_t kMaxCookie = kSeedSize + 1 + kMaxPadding + kSealedSize;
  // Accepted cookies have 122 to 185 bytes. The spare byte lets one of 186 decode and then fail
  // the length check; longer ones already fail in the decoder.
  std::vector<uint8_t> cookie(kMaxCookie + 1);
  size_t length = 0;
  if (sodium_base642bin(cookie.data(), cookie.size(), value.data(), value.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      length < kSeedSize + 1 + kSealedSize || length > kMaxCookie) {
    return std::nullopt;
  }
  // XOR with the same key stream removes the mask.
  MaskCookie(CookieMaskKey(obfuscatedKey, cookie.data()), cookie.data() + kSeedSize, length - kSeedSize);
  const size_t padding = cookie[kSeedSize];
  // An exact match keeps the read of the sealed box inside the decoded bytes: a cookie of 132 must
  // say 10. A wrong keyword usually fails here, and otherwise when the box is opened.
  if (kSeedSize + 1 + padding + kSealedSize != length) return std::nullopt;

  std::array<uint8_t, kSealedSize - crypto_box_SEALBYTES> plain{};
  if (crypto_box_seal_open(plain.data(), cookie.data() + kSeedSize + 1 + padding, kSealedSize,
                           reinterpret_cast<const uint8_t*>(keys.publicKey.data()),
                           reinterpret_cast<const uint8_t*>(keys.privateKey.data())) != 0 ||
      plain[0] != kCookieVersion) {
    return std::nullopt;
  }
  SessionSecrets secrets;
  std::memcpy(secrets.sessionId.data(), plain.data() + 1, kSessionIdSize);
  std::memcpy(secrets.streamKey.data(), plain.data() + 1 + kSessionIdSize, kStreamKeySize);
  for (size_t i = 0; i < kTimeSize; ++i) {
    // Relies on madeAt starting at zero.
    secrets.madeAt |= static_cast<uint64_t>(plain[1 + kSessionIdSize + kStreamKeySize + i]) << (8 * i);
  }
  sodium_memzero(plain.data(), plain.size());
  return secrets;
}

StreamMask::StreamMask(const std::array<uint8_t, kStreamKeySize>& streamKey, Direction direction)
    : key_(Derive(direction == Direction::Up ? kUpContext : kDownContext, streamKey.data(), streamKey.size(),
                  nullptr, 0)) {}

// The result doesn't depend on how the stream is cut into calls. At offset 100 with 200 bytes, 28
// finish block 1, 128 go through whole as blocks 2 and 3, and 44 begin block 4, leaving the offset
// at 300.
void StreamMask::Apply(char* bytes, size_t count) {
  // Each direction has a key of its own, so one nonce serves the whole stream;
  // the block counter follows the offset.
  const std::array<uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> nonce{};
  auto* data = reinterpret_cast<uint8_t*>(bytes);
  while (count > 0) {
    const size_t within = offset_ % kBlockSize;
    const auto block = static_cast<uint32_t>(offset_ / kBlockSize);
    if (within == 0 && count >= kBlockSize) {
      const size_t whole = count - count % kBlockSize;
      crypto_stream_chacha20_ietf_xor_ic(data, data, whole, nonce.data(), block, key_.data());
      data += whole;
      count -= whole;
      offset_ += whole;
      continue;
    }
    // Encrypting zeros yields the bare key stream. A partly used block is generated again on the
    // next call, and `within` skips the bytes already spent.
    std::array<uint8_t, kBlockSize> stream{};
    crypto_stream_chacha20_ietf_xor_ic(stream.data(), stream.data(), stream.size(), nonce.data(), block,
                                       key_.data());
    const size_t take = std::min(kBlockSize - within, count);
    for (size_t i = 0; i < take; ++i) data[i] ^= stream[within + i];
    data += take;
    count -= take;
    offset_ += take;
  }
}

}  // namespace meek
