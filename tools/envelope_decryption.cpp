#include "tools/envelope_decryption.h"

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "tools/package_signing.h"

namespace {

using CryptoPP::byte;

constexpr std::size_t kKeySize = 16;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kMacSize = 32;

enum Member { kCiphertext, kIv, kWrappedKey, kMac, kWrappedMacKey, kMemberCount };
constexpr std::array<const char*, kMemberCount> kMemberNames = {
    "contentCiphertext", "iv", "wrappedEncryptionKey", "contentMac", "wrappedMacKey"};

using Members = std::array<std::string, kMemberCount>;

[[noreturn]] void Refuse(const std::string& reason) {
  throw std::runtime_error("the envelope is refused: " + reason);
}

const byte* Bytes(const std::string& text) { return reinterpret_cast<const byte*>(text.data()); }

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t begin = 0;;) {
    const std::size_t end = text.find('\n', begin);
    lines.push_back(text.substr(begin, end == std::string_view::npos ? end : end - begin));
    if (end == std::string_view::npos) return lines;
    begin = end + 1;
  }
}

// The decoder skips characters outside the alphabet and ignores the spare bits
// of the last character, so only a text that encodes back to itself is taken.
std::string CanonicalBase64(std::string_view text, const char* name) {
  std::string bytes;
  CryptoPP::StringSource(reinterpret_cast<const byte*>(text.data()), text.size(), true,
                         new CryptoPP::Base64Decoder(new CryptoPP::StringSink(bytes)));
  if (Base64Line(bytes) != text) Refuse(std::string("\"") + name + "\" is not Base64 as it was written");
  return bytes;
}

// Read in exactly the layout the client writes, so that no byte outside the
// Base64 texts can change unnoticed either.
Members ReadMembers(std::string_view envelope) {
  const std::vector<std::string_view> lines = Lines(envelope);
  if (lines.size() != kMemberCount + 2 || lines.front() != "{  " || lines.back() != "}") {
    Refuse("it is not the seven-line JSON object of an envelope");
  }
  Members members;
  for (std::size_t i = 0; i < kMemberCount; ++i) {
    const std::string prefix = std::string("  \"") + kMemberNames[i] + "\": \"";
    const std::string_view suffix = i + 1 < kMemberCount ? "\"," : "\"";
    const std::string_view line = lines[i + 1];
    if (line.size() < prefix.size() + suffix.size() || line.substr(0, prefix.size()) != prefix ||
        line.substr(line.size() - suffix.size()) != suffix) {
      Refuse("line " + std::to_string(i + 2) + " is not the \"" + kMemberNames[i] + "\" member");
    }
    members[i] = CanonicalBase64(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()),
                                 kMemberNames[i]);
  }
  return members;
}

void CheckSizes(const Members& members, std::size_t wrappedSize) {
  const auto check = [&](Member member, bool good, const std::string& expected) {
    if (!good) Refuse(std::string("\"") + kMemberNames[member] + "\" is not " + expected);
  };
  check(kCiphertext,
        !members[kCiphertext].empty() && members[kCiphertext].size() % CryptoPP::AES::BLOCKSIZE == 0,
        "a whole number of AES blocks");
  check(kIv, members[kIv].size() == kIvSize, std::to_string(kIvSize) + " bytes");
  check(kMac, members[kMac].size() == kMacSize, std::to_string(kMacSize) + " bytes");
  for (const Member wrapped : {kWrappedKey, kWrappedMacKey}) {
    check(wrapped, members[wrapped].size() == wrappedSize, std::to_string(wrappedSize) + " bytes");
  }
}

CryptoPP::SecByteBlock UnwrapKey(CryptoPP::RandomNumberGenerator& random,
                                 const CryptoPP::RSAES_OAEP_SHA_Decryptor& decryptor, const Members& members,
                                 Member wrapped) {
  CryptoPP::SecByteBlock key(decryptor.MaxPlaintextLength(members[wrapped].size()));
  CryptoPP::DecodingResult result;
  try {
    result = decryptor.Decrypt(random, Bytes(members[wrapped]), members[wrapped].size(), key.data());
  } catch (const CryptoPP::Exception&) {
    // A value at or above the modulus is no RSA ciphertext; the key's own check
    // of its result says so by throwing.
    result = CryptoPP::DecodingResult();
  }
  if (!result.isValidCoding) {
    Refuse(std::string("\"") + kMemberNames[wrapped] + "\" does not unwrap with this private key");
  }
  if (result.messageLength != kKeySize) {
    Refuse(std::string("\"") + kMemberNames[wrapped] + "\" holds no " + std::to_string(kKeySize) +
           "-byte key");
  }
  key.resize(kKeySize);
  return key;
}

void CheckMac(const CryptoPP::SecByteBlock& macKey, const Members& members) {
  CryptoPP::HMAC<CryptoPP::SHA256> hmac(macKey.data(), macKey.size());
  hmac.Update(Bytes(members[kIv]), members[kIv].size());
  hmac.Update(Bytes(members[kCiphertext]), members[kCiphertext].size());
  CryptoPP::SecByteBlock mac(hmac.DigestSize());
  hmac.Final(mac.data());
  // Constant time, so that the time taken tells nothing of how much matched.
  if (!CryptoPP::VerifyBufsEqual(mac.data(), Bytes(members[kMac]), kMacSize)) {
    Refuse("\"contentMac\" does not match the IV and ciphertext");
  }
}

std::string DecryptContent(const CryptoPP::SecByteBlock& key, const Members& members) {
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption(key.data(), key.size(), Bytes(members[kIv]));
  std::string plaintext;
  try {
    CryptoPP::StringSource(
        members[kCiphertext], true,
        new CryptoPP::StreamTransformationFilter(decryption, new CryptoPP::StringSink(plaintext),
                                                 CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
  } catch (const CryptoPP::InvalidCiphertext&) {
    Refuse("the content's padding is wrong");
  }
  return plaintext;
}

}  // namespace

std::string DecryptEnvelope(std::string_view privateKeyPem, std::string_view envelope) {
  const Members members = ReadMembers(envelope);
  CryptoPP::AutoSeededRandomPool random;
  const CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(LoadPrivateKey(privateKeyPem));
  CheckSizes(members, decryptor.FixedCiphertextLength());
  CheckMac(UnwrapKey(random, decryptor, members, kWrappedMacKey), members);
  return DecryptContent(UnwrapKey(random, decryptor, members, kWrappedKey), members);
}
