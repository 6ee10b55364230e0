// The meek wire format: cookies that only the key pair and keyword they were
// made for open, and stream masks that follow the stream's offset.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/meek_wire.h"

namespace {

// A fatal failure in SetUp keeps the test body from running, so no test uses the library
// uninitialised.
class MeekWireTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(meek::Initialize()); }
};

TEST_F(MeekWireTest, ACookieOpensOnlyWithItsKeyPairAndKeyword) {
  const meek::CookieKeyPair keys = meek::MakeCookieKeyPair();
  const meek::CookieKeyPair other = meek::MakeCookieKeyPair();
  const meek::SessionSecrets secrets = meek::MakeSessionSecrets();
  // Making a cookie takes only the public key; opening it below takes the whole pair.
  const std::string cookie = meek::MakeCookieValue(secrets, keys.publicKey, "keyword");
  ASSERT_FALSE(cookie.empty());
  // This is the URL-safe base64 alphabet without the padding sign.
  EXPECT_EQ(cookie.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << cookie;

  const std::optional<meek::SessionSecrets> opened = meek::OpenCookieValue(cookie, keys, "keyword");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->sessionId, secrets.sessionId);
  EXPECT_EQ(opened->streamKey, secrets.streamKey);

  // The replacement always differs from the character it replaces and stays within the alphabet,
  // so the refusal has to come from the content and not from the decoding.
  std::string flipped = cookie;
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  const struct {
    const char* what;
    std::string value;
    meek::CookieKeyPair keys;
    // Cutting four characters leaves the length's remainder modulo 4 as it was, so the shortened
    // text is still well-formed base64. The web session ID also uses only characters of the
    // alphabet, so neither can be refused for its spelling.
    std::string keyword;
  } refused[] = {
      {"another keyword", cookie, keys, "other keyword"},
      {"another key pair", cookie, other, "keyword"},
      {"a changed byte", flipped, keys, "keyword"},
      {"cut short", cookie.substr(0, cookie.size() - 4), keys, "keyword"},
      {"not base64", std::string(cookie.size(), '*'), keys, "keyword"},
      {"empty", "", keys, "keyword"},
      {"a web session id", "3f2a9c1b7d4e8f60a1b2c3d4e5f60718", keys, "keyword"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(meek::OpenCookieValue(c.value, c.keys, c.keyword)) << c.what;
  }
}

TEST_F(MeekWireTest, CookiesOfOneSessionShareNoPatternAndVaryInLength) {
  const meek::CookieKeyPair keys = meek::MakeCookieKeyPair();
  const meek::SessionSecrets secrets = meek::MakeSessionSecrets();
  std::vector<std::string> cookies;
  // The same secrets, key and keyword go into all 32 cookies, so any difference between them comes
  // from the making.
  for (int i = 0; i < 32; ++i) cookies.push_back(meek::MakeCookieValue(secrets, keys.publicKey, "keyword"));
  size_t shortest = cookies[0].size(), longest = cookies[0].size();
  for (size_t i = 1; i < cookies.size(); ++i) {
    shortest = std::min(shortest, cookies[i].size());
    longest = std::max(longest, cookies[i].size());
    // Eight characters carry 48 bits, so a chance match with the first cookie is very unlikely at
    // either end.
    EXPECT_NE(cookies[i].substr(0, 8), cookies[0].substr(0, 8));
    EXPECT_NE(cookies[i].substr(cookies[i].size() - 8), cookies[0].substr(cookies[0].size() - 8));
  }
  EXPECT_LT(shortest, longest);
  EXPECT_EQ(meek::CookiePublicKeyOf(keys.privateKey), keys.publicKey);
}

TEST_F(MeekWireTest, StreamMasksFollowTheOffsetWhateverTheChunks) {
  const meek::SessionSecrets secrets = meek::MakeSessionSecrets();
  std::string plain;
  // The cast keeps the low eight bits, so the bytes run through many values: index 37 gives 259,
  // stored as 3.
  for (int i = 0; i < 1000; ++i) plain.push_back(static_cast<char>(i * 7));

  std::string whole = plain;
  meek::StreamMask(secrets.streamKey, meek::StreamMask::Direction::Up).Apply(whole.data(), whole.size());
  EXPECT_NE(whole, plain);

  std::string chunked = plain;
  meek::StreamMask mask(secrets.streamKey, meek::StreamMask::Direction::Up);
  size_t at = 0;
  // The sizes add up to 1000 and put the cuts at 1, 64, 128, 193, 196, 324 and 524, both on and
  // off multiples of 64. A mask that restarted or skipped ahead at a cut would differ from the
  // one-pass result.
  for (size_t size : {1, 63, 64, 65, 3, 128, 200, 476}) {
    mask.Apply(chunked.data() + at, size);
    at += size;
  }
  ASSERT_EQ(at, plain.size());
  EXPECT_EQ(chunked, whole);
  EXPECT_EQ(mask.Offset(), plain.size());

  // A new mask starts at offset 0 again, and applying it a second time restores the plain text:
  // the operation is its own inverse.
  meek::StreamMask(secrets.streamKey, meek::StreamMask::Direction::Up).Apply(chunked.data(), chunked.size());
  EXPECT_EQ(chunked, plain);

  std::string down = plain;
  meek::StreamMask(secrets.streamKey, meek::StreamMask::Direction::Down).Apply(down.data(), down.size());
  // Both directions use the same key, so the direction alone must change the mask.
  EXPECT_NE(down, whole);
}

}  // namespace
