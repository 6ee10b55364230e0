// Envelopes with a changed byte, and envelopes forged with the public key, are
// refused for the reason that applies.

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "crypto/public_key_encryption.h"
#include "encoding/encoding.h"
#include "tests/support/test_keys.h"
#include "tools/envelope_decryption.h"
#include "tools/package_signing.h"

namespace {

using tovtest::SigningKey;

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const CryptoPP::byte* Bytes(const std::string& text) {
  return reinterpret_cast<const CryptoPP::byte*>(text.data());
}

// Where the Base64 text of a member begins in the envelope.
std::size_t TextStart(const std::string& envelope, const std::string& member) {
  return envelope.find("\"" + member + "\": \"") + member.size() + 5;
}

std::string TextOf(const std::string& envelope, const std::string& member) {
  const std::size_t start = TextStart(envelope, member);
  return envelope.substr(start, envelope.find('"', start) - start);
}

std::string WithText(std::string envelope, const std::string& member, const std::string& text) {
  const std::size_t start = TextStart(envelope, member);
  return envelope.replace(start, envelope.find('"', start) - start, text);
}

// One Base64 character of the member moved to its neighbour in the alphabet by
// `step` (1 flips the lowest of its six bits).
std::string WithCharacterChanged(const std::string& envelope, const std::string& member, std::size_t index,
                                 int step = 1) {
  std::string text = TextOf(envelope, member);
  const std::size_t value = std::string(kBase64Alphabet).find(text.at(index));
  text[index] = kBase64Alphabet[value ^ static_cast<std::size_t>(step)];
  return WithText(envelope, member, text);
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

struct Forgery {
  std::string key = std::string(16, 'k');
  std::string plaintextBlocks;  // encrypted without padding
};

// An envelope made with the public key alone, with the MAC right, as anyone
// holding the public key could make one.
std::string Forged(const std::string& genuine, const Forgery& forgery) {
  CryptoPP::AutoSeededRandomPool random;
  const std::string iv(16, 'i');
  const std::string macKey(16, 'm');
  std::string ciphertext;
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption(Bytes(forgery.key), 16, Bytes(iv));
  CryptoPP::StringSource(
      forgery.plaintextBlocks, true,
      new CryptoPP::StreamTransformationFilter(encryption, new CryptoPP::StringSink(ciphertext),
                                               CryptoPP::BlockPaddingSchemeDef::NO_PADDING));
  std::string mac;
  CryptoPP::HMAC<CryptoPP::SHA256> hmac(Bytes(macKey), macKey.size());
  CryptoPP::StringSource(iv + ciphertext, true,
                         new CryptoPP::HashFilter(hmac, new CryptoPP::StringSink(mac)));
  const CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(
      CryptoPP::RSA::PublicKey(LoadPrivateKey(SigningKey().privateKeyPem)));
  const auto wrap = [&](const std::string& key) {
    std::string wrapped;
    CryptoPP::StringSource(
        key, true, new CryptoPP::PK_EncryptorFilter(random, encryptor, new CryptoPP::StringSink(wrapped)));
    return Base64Line(wrapped);
  };
  std::string envelope = WithText(genuine, "contentCiphertext", Base64Line(ciphertext));
  envelope = WithText(envelope, "iv", Base64Line(iv));
  envelope = WithText(envelope, "wrappedEncryptionKey", wrap(forgery.key));
  envelope = WithText(envelope, "contentMac", Base64Line(mac));
  return WithText(envelope, "wrappedMacKey", wrap(macKey));
}

std::string Refusal(const std::string& privateKeyPem, const std::string& envelope) {
  try {
    DecryptEnvelope(privateKeyPem, envelope);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(opened)";
}

TEST(EnvelopeDecryptionTest, RefusesEveryChangedEnvelope) {
  std::string genuine;
  ASSERT_TRUE(PublicKeyEncryptData(SigningKey().publicKey, "{\"feedback\":\"it breaks\"}", genuine));
  ASSERT_EQ(DecryptEnvelope(SigningKey().privateKeyPem, genuine), "{\"feedback\":\"it breaks\"}");
  const std::string wrappedKey = TextOf(genuine, "wrappedEncryptionKey");
  const std::string wrappedMacKey = TextOf(genuine, "wrappedMacKey");
  const std::string ivLine = "  \"iv\": \"" + TextOf(genuine, "iv") + "\",";
  const std::string macLine = "  \"contentMac\": \"" + TextOf(genuine, "contentMac") + "\",";

  const std::string kLayout = "the envelope is refused: it is not the seven-line JSON object of an envelope";
  const std::string kMac = "the envelope is refused: \"contentMac\" does not match the IV and ciphertext";
  struct Case {
    std::string name;
    std::string envelope;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"ciphertext byte", WithCharacterChanged(genuine, "contentCiphertext", 10), kMac},
      {"iv byte", WithCharacterChanged(genuine, "iv", 10), kMac},
      {"wrapped key byte", WithCharacterChanged(genuine, "wrappedEncryptionKey", 300),
       "the envelope is refused: \"wrappedEncryptionKey\" does not unwrap with this private key"},
      {"mac byte", WithCharacterChanged(genuine, "contentMac", 10), kMac},
      {"wrapped MAC key byte", WithCharacterChanged(genuine, "wrappedMacKey", 300),
       "the envelope is refused: \"wrappedMacKey\" does not unwrap with this private key"},
      {"wrapped MAC key above the modulus",
       WithText(genuine, "wrappedMacKey", Base64Line(std::string(512, '\xFF'))),
       "the envelope is refused: \"wrappedMacKey\" does not unwrap with this private key"},
      {"spare bits of the last iv character", WithCharacterChanged(genuine, "iv", 21),
       "the envelope is refused: \"iv\" is not Base64 as it was written"},
      {"character outside the alphabet", WithText(genuine, "contentMac", "*" + TextOf(genuine, "contentMac")),
       "the envelope is refused: \"contentMac\" is not Base64 as it was written"},
      {"member name", Replaced(genuine, "\"iv\"", "\"IV\""),
       "the envelope is refused: line 3 is not the \"iv\" member"},
      {"members in another order",
       Replaced(Replaced(Replaced(genuine, ivLine, "@"), macLine, ivLine), "@", macLine),
       "the envelope is refused: line 3 is not the \"iv\" member"},
      {"wrapped keys swapped",
       WithText(WithText(genuine, "wrappedEncryptionKey", wrappedMacKey), "wrappedMacKey", wrappedKey), kMac},
      {"iv of 15 bytes", WithText(genuine, "iv", Base64Line(std::string(15, 'i'))),
       "the envelope is refused: \"iv\" is not 16 bytes"},
      {"last byte cut", genuine.substr(0, genuine.size() - 1), kLayout},
      {"cut in half", genuine.substr(0, genuine.size() / 2), kLayout},
      {"line feed after the end", genuine + "\n", kLayout},
      {"carriage returns", Replaced(genuine, "{  \n", "{  \r\n"), kLayout},
      {"empty", "", kLayout},
      {"forged with bad padding", Forged(genuine, {.plaintextBlocks = std::string(16, '\0')}),
       "the envelope is refused: the content's padding is wrong"},
      {"forged with a 32-byte key",
       Forged(genuine, {.key = std::string(32, 'k'), .plaintextBlocks = std::string(16, '\x10')}),
       "the envelope is refused: \"wrappedEncryptionKey\" holds no 16-byte key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal(SigningKey().privateKeyPem, c.envelope), c.refusal);
  }
  EXPECT_EQ(Refusal(tovtest::OtherKey().privateKeyPem, genuine),
            "the envelope is refused: \"wrappedMacKey\" does not unwrap with this private key");
}

}  // namespace
