// Feeds fuzzed text to the meek server's reader of session cookies, for an
// obfuscation keyword taken from the input (its first byte says how long), and
// makes a cookie of secrets taken from the input; then masks the rest as a
// session's byte stream, in parts split where the input says. Beyond not
// crashing, the properties: a cookie that this run did not make never opens; a
// made one is URL-safe text that opens to exactly its secrets, and not with
// another keyword nor with a character of its seed changed; a stream masked in
// parts is masked as it is whole, and the same mask again shows it as it was.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/meek_wire.h"
#include "fuzz/fuzz_input.h"

namespace {

// The characters that encode the cookie's seed, its first 16 bytes, alone.
constexpr size_t kSeedCharacters = 21;

const meek::CookieKeyPair& Keys() {
  static const meek::CookieKeyPair keys = meek::MakeCookieKeyPair();
  return keys;
}

bool Same(const meek::SessionSecrets& a, const meek::SessionSecrets& b) {
  return a.sessionId == b.sessionId && a.streamKey == b.streamKey && a.madeAt == b.madeAt;
}

bool IsUrlSafe(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The secrets are the input's bytes, as far as it has them.
meek::SessionSecrets SecretsOf(std::string_view bytes) {
  std::string material(bytes.substr(0, meek::kSessionIdSize + meek::kStreamKeySize + 8));
  material.resize(meek::kSessionIdSize + meek::kStreamKeySize + 8, '\0');
  meek::SessionSecrets secrets;
  std::memcpy(secrets.sessionId.data(), material.data(), meek::kSessionIdSize);
  std::memcpy(secrets.streamKey.data(), material.data() + meek::kSessionIdSize, meek::kStreamKeySize);
  std::memcpy(&secrets.madeAt, material.data() + meek::kSessionIdSize + meek::kStreamKeySize, 8);
  return secrets;
}

void CheckCookie(const std::string& keyword, std::string_view bytes) {
  const meek::SessionSecrets secrets = SecretsOf(bytes);
  const std::string cookie = meek::MakeCookieValue(secrets, Keys().publicKey, keyword);
  if (cookie.size() <= kSeedCharacters || !IsUrlSafe(cookie)) std::abort();
  const std::optional<meek::SessionSecrets> opened = meek::OpenCookieValue(cookie, Keys(), keyword);
  if (!opened || !Same(*opened, secrets)) std::abort();
  if (meek::OpenCookieValue(cookie, Keys(), keyword + "!")) std::abort();
  std::string changed = cookie;
  const size_t place = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]) % kSeedCharacters;
  changed[place] = changed[place] == 'A' ? 'B' : 'A';
  if (meek::OpenCookieValue(changed, Keys(), keyword)) std::abort();
}

void CheckStream(std::string_view bytes) {
  const meek::SessionSecrets secrets = SecretsOf(bytes);
  const size_t split = bytes.empty() ? 0 : static_cast<uint8_t>(bytes.back()) % (bytes.size() + 1);
  std::string whole(bytes);
  std::string parts(bytes);
  meek::StreamMask wholeMask(secrets.streamKey, meek::StreamMask::Direction::Up);
  meek::StreamMask partsMask(secrets.streamKey, meek::StreamMask::Direction::Up);
  wholeMask.Apply(whole.data(), whole.size());
  partsMask.Apply(parts.data(), split);
  partsMask.Apply(parts.data() + split, parts.size() - split);
  if (parts != whole || partsMask.Offset() != bytes.size() || wholeMask.Offset() != bytes.size())
    std::abort();
  std::string down(bytes);
  meek::StreamMask downMask(secrets.streamKey, meek::StreamMask::Direction::Down);
  downMask.Apply(down.data(), down.size());
  if (bytes.size() >= 16 && (down == whole || whole == bytes)) std::abort();
  meek::StreamMask again(secrets.streamKey, meek::StreamMask::Direction::Up);
  again.Apply(whole.data(), whole.size());
  if (whole != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!meek::Initialize()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<fuzzinput::KeywordAndBytes> input = fuzzinput::SplitKeyword(data, size);
  if (!input) return 0;
  const auto& [keyword, bytes] = *input;
  if (meek::OpenCookieValue(bytes, Keys(), keyword)) std::abort();
  CheckCookie(keyword, bytes);
  CheckStream(bytes);
  return 0;
}
