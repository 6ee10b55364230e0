// The envelope as the client writes it, opened with the private key.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/value.h>

#include "crypto/public_key_encryption.h"
#include "diagnostics/log_format.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"
#include "tests/support/log_lines.h"
#include "tests/support/test_keys.h"
#include "tools/envelope_decryption.h"
#include "tools/package_signing.h"

namespace {

using tovtest::SigningKey;

struct EnvelopeMember {
  const char* name;
  std::size_t bytes;  // 0: the ciphertext, whose size follows the plaintext
};
// The order is the order of the lines in the envelope: MemberTexts pairs entry i with line i + 1,
// and the tests use the same index for names, sizes and texts.
const std::vector<EnvelopeMember> kMembers = {{"contentCiphertext", 0},
                                              {"iv", 16},
                                              {"wrappedEncryptionKey", 512},
                                              {"contentMac", 32},
                                              {"wrappedMacKey", 512}};

// The rest after the last line feed counts as a line even when it is empty, so "a\n" gives "a" and
// "". A line feed after the closing brace would therefore make eight lines, not seven.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    lines.push_back(text.substr(begin, end - begin));
  }
  lines.push_back(text.substr(begin));
  return lines;
}

std::string Encrypted(const char* plaintext) {
  // The old content must be replaced. If the call appended instead, the first line would no longer
  // be the bare opening brace that the envelope test expects.
  std::string envelope = "left over";
  EXPECT_TRUE(PublicKeyEncryptData(SigningKey().publicKey, plaintext, envelope));
  return envelope;
}

// The Base64 texts of the members, in their order.
std::vector<std::string> MemberTexts(const std::string& envelope) {
  std::vector<std::string> texts;
  const std::vector<std::string> lines = Lines(envelope);
  // A short envelope ends the loop early and gives fewer texts than members, so callers assert the
  // count before they index the result.
  for (std::size_t i = 0; i < kMembers.size() && i + 1 < lines.size(); ++i) {
    const std::string prefix = std::string("  \"") + kMembers[i].name + "\": \"";
    // The last member has no comma after its closing quote.
    const std::string suffix = i + 1 < kMembers.size() ? "\"," : "\"";
    const std::string& line = lines[i + 1];
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    EXPECT_GE(line.size(), prefix.size() + suffix.size());
    EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix);
    texts.push_back(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
  }
  return texts;
}

TEST(PublicKeyEncryptionTest, WritesTheSevenLineEnvelopeThatThePrivateKeyOpens) {
  struct Case {
    std::string plaintext;
    std::size_t ciphertextBytes;
  };
  // The ciphertext is the plaintext padded to the next multiple of 16, with at least one byte
  // added: 0 bytes give 16, 16 give 32, 26 give 32 and 1000 give 1008. The third text has 26 bytes
  // because each accented letter takes two.
  const std::vector<Case> cases = {
      {"", 16},
      {"0123456789abcdef", 32},
      {"{\"feedback\":\"\xC3\xA9t\xC3\xA9\",\"n\":1}", 32},
      {std::string(1000, 'f'), 1008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("plaintext of " + std::to_string(c.plaintext.size()) + " bytes");
    const std::string envelope = Encrypted(c.plaintext.c_str());
    EXPECT_EQ(envelope.find('\r'), std::string::npos);
    const std::vector<std::string> lines = Lines(envelope);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines.front(), "{  ");
    EXPECT_EQ(lines.back(), "}");
    const std::vector<std::string> texts = MemberTexts(envelope);
    ASSERT_EQ(texts.size(), kMembers.size());
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      SCOPED_TRACE(kMembers[i].name);
      const std::size_t bytes = kMembers[i].bytes ? kMembers[i].bytes : c.ciphertextBytes;
      // Padded Base64 turns each started group of three bytes into four characters: 16 bytes give
      // 24, 32 give 44 and 512 give 684. An exact match also leaves no room for line breaks inside
      // the text.
      EXPECT_EQ(texts[i].size(), (bytes + 2) / 3 * 4);
      EXPECT_EQ(Base64Decode(texts[i]).size(), bytes);
    }
    Json::Value object;
    ASSERT_TRUE(ParseJsonLenient(envelope, object));
    EXPECT_EQ(object.getMemberNames().size(), kMembers.size());
    EXPECT_EQ(DecryptEnvelope(SigningKey().privateKeyPem, envelope), c.plaintext);
  }
}

TEST(PublicKeyEncryptionTest, DrawsFreshKeysAndIvEveryTime) {
  const std::vector<std::string> first = MemberTexts(Encrypted("the same feedback"));
  const std::vector<std::string> second = MemberTexts(Encrypted("the same feedback"));
  ASSERT_EQ(first.size(), kMembers.size());
  ASSERT_EQ(second.size(), kMembers.size());
  // Each member is compared by itself. Different ciphertexts alone would not show a repeated IV,
  // because a new key is enough to change them.
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    EXPECT_NE(first[i], second[i]) << kMembers[i].name;
  }
}

TEST(PublicKeyEncryptionTest, EndsThePlaintextAtItsFirstNul) {
  // The explicit length keeps the NUL and the five letters after it (6 + 1 + 5 = 12); without it
  // the constructor would stop at "before".
  const std::string withNul("before\0after", 12);
  EXPECT_EQ(DecryptEnvelope(SigningKey().privateKeyPem, Encrypted(withNul.c_str())), "before");
}

TEST(PublicKeyEncryptionTest, FailsWithOneLineOnABadPublicKey) {
  const std::string key = SigningKey().publicKey;
  // The keys are no text, a genuine key cut in half, and well-formed Base64 whose bytes are not a
  // key.
  const std::vector<std::string> badKeys = {
      "",
      key.substr(0, key.size() / 2),
      Base64Line("not a key at all"),
  };
  for (const std::string& badKey : badKeys) {
    SCOPED_TRACE(badKey);
    // It is created inside the loop and before the call, so the count of one line below belongs to
    // this key alone.
    const tovtest::LogLines log;
    std::string envelope = "left over";
    EXPECT_FALSE(PublicKeyEncryptData(badKey, "feedback", envelope));
    EXPECT_EQ(envelope, "");
    const std::vector<std::wstring> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Finding the text at position 0 makes this a prefix check; what stands between the
    // parentheses and after the colon is left open.
    EXPECT_EQ(lines[0].rfind(L"PublicKeyEncryptData - Encryption failed (", 0), 0u) << NarrowForLog(lines[0]);
    EXPECT_NE(lines[0].find(L"): "), std::wstring::npos) << NarrowForLog(lines[0]);
  }
}

}  // namespace
