/*
 * Encrypts a text so that only the holder of an RSA private key can read it, and packs the result
 * as JSON with Base64 members. PublicKeyEncryptData runs the helpers in a fixed order: the content
 * is encrypted first, the MAC is then computed over the IV and that ciphertext, and the two
 * symmetric keys are wrapped last. One random generator, local to the call, supplies the keys, the
 * IV and the padding of the wrapped keys, so calls share no state. The helpers catch nothing
 * themselves; their exceptions end up in PublicKeyEncryptData, which turns them into false.
 */
#include "crypto/public_key_encryption.h"

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include "diagnostics/log.h"

namespace {

// Sizes in bytes: a 16-byte key selects AES-128, and CBC needs an IV of exactly one 16-byte AES
// block.
constexpr std::size_t kEncryptionKeySize = 16;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kMacKeySize = 16;

using CryptoPP::byte;

std::string Base64Line(const byte* bytes, std::size_t size) {
  std::string text;
  // The source pumps all its input while it is constructed, and each filter owns the one attached
  // to it, so nothing is deleted here. The false turns off line breaks, which may not stand raw
  // inside a JSON string.
  CryptoPP::StringSource(bytes, size, true,
                         new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text), false));
  return text;
}

std::string Base64Line(const std::string& bytes) {
  return Base64Line(reinterpret_cast<const byte*>(bytes.data()), bytes.size());
}

std::string Base64Line(const CryptoPP::SecByteBlock& bytes) { return Base64Line(bytes.data(), bytes.size()); }

CryptoPP::SecByteBlock RandomBlock(CryptoPP::RandomNumberGenerator& random, std::size_t size) {
  CryptoPP::SecByteBlock block(size);
  random.GenerateBlock(block.data(), block.size());
  return block;
}

std::string EncryptContent(const CryptoPP::SecByteBlock& key, const CryptoPP::SecByteBlock& iv,
                           const char* plaintext) {
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption(key.data(), key.size(), iv.data());
  std::string ciphertext;
  // PKCS padding adds 1 to 16 bytes, so the ciphertext is longer than the text: 5 bytes become 16,
  // 16 become 32, and an empty text still gives one block of 16.
  CryptoPP::StringSource(
      reinterpret_cast<const byte*>(plaintext), std::strlen(plaintext), true,
      new CryptoPP::StreamTransformationFilter(encryption, new CryptoPP::StringSink(ciphertext),
                                               CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
  return ciphertext;
}

// HMAC-SHA-256 over the IV followed by the ciphertext, fed in turn so that the
// two need not be copied into one buffer.
CryptoPP::SecByteBlock ContentMac(const CryptoPP::SecByteBlock& macKey, const CryptoPP::SecByteBlock& iv,
                                  const std::string& ciphertext) {
  CryptoPP::HMAC<CryptoPP::SHA256> hmac(macKey.data(), macKey.size());
  hmac.Update(iv.data(), iv.size());
  hmac.Update(reinterpret_cast<const byte*>(ciphertext.data()), ciphertext.size());
  CryptoPP::SecByteBlock mac(hmac.DigestSize());
  hmac.Final(mac.data());
  return mac;
}

CryptoPP::RSA::PublicKey LoadPublicKey(std::string_view publicKeyBase64) {
  // No sink is attached to the decoder, so the decoded bytes stay queued at the end of the chain,
  // where Load reads them through the source. Load throws when they are not a DER public key.
  CryptoPP::StringSource source(reinterpret_cast<const byte*>(publicKeyBase64.data()), publicKeyBase64.size(),
                                true, new CryptoPP::Base64Decoder);
  CryptoPP::RSA::PublicKey key;
  key.Load(source);
  return key;
}

std::string WrapKey(CryptoPP::RandomNumberGenerator& random,
                    const CryptoPP::RSAES_OAEP_SHA_Encryptor& encryptor, const CryptoPP::SecByteBlock& key) {
  // The length follows the RSA modulus, not the wrapped key: with a 2048-bit modulus a 16-byte key
  // becomes 256 bytes.
  std::string wrapped(encryptor.CiphertextLength(key.size()), '\0');
  encryptor.Encrypt(random, key.data(), key.size(), reinterpret_cast<byte*>(wrapped.data()));
  return wrapped;
}

// The value goes in unescaped, which holds only because the Base64 alphabet has no quote,
// backslash or control character.
std::string Member(const char* name, const std::string& base64, bool last) {
  return std::string("  \"") + name + "\": \"" + base64 + (last ? "\"" : "\",");
}

std::string Envelope(const std::string& ciphertext, const std::string& iv, const std::string& wrappedKey,
                     const std::string& mac, const std::string& wrappedMacKey) {
  return "{  \n" + Member("contentCiphertext", ciphertext, false) + "\n" + Member("iv", iv, false) + "\n" +
         Member("wrappedEncryptionKey", wrappedKey, false) + "\n" + Member("contentMac", mac, false) + "\n" +
         Member("wrappedMacKey", wrappedMacKey, true) + "\n}";
}

}  // namespace

bool PublicKeyEncryptData(std::string_view publicKeyBase64, const char* plaintext, std::string& envelope) {
  envelope.clear();
  try {
    // The key blocks are wiped when they are released.
    CryptoPP::AutoSeededRandomPool random;
    const CryptoPP::SecByteBlock encryptionKey = RandomBlock(random, kEncryptionKeySize);
    const CryptoPP::SecByteBlock iv = RandomBlock(random, kIvSize);
    const std::string ciphertext = EncryptContent(encryptionKey, iv, plaintext);
    const CryptoPP::SecByteBlock macKey = RandomBlock(random, kMacKeySize);
    // The MAC covers what is sent, so the receiver can check it before decrypting. The IV has to
    // be included, since in CBC a changed IV changes the first decrypted block.
    const CryptoPP::SecByteBlock mac = ContentMac(macKey, iv, ciphertext);
    // A key that does not load throws here, before the envelope is assigned, so the envelope stays
    // empty.
    const CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(LoadPublicKey(publicKeyBase64));
    const std::string wrappedKey = WrapKey(random, encryptor, encryptionKey);
    const std::string wrappedMacKey = WrapKey(random, encryptor, macKey);
    envelope = Envelope(Base64Line(ciphertext), Base64Line(iv), Base64Line(wrappedKey), Base64Line(mac),
                        Base64Line(wrappedMacKey));
    return true;
  } catch (const std::bad_alloc&) {
    // Out of memory: returned without a line, as logging would need memory too.
    return false;
  } catch (const std::exception& error) {
    const int errorCode = errno;
    PostLogMessage(LogSensitivity::Plain, false, L"%s - Encryption failed (%d): %S", L"PublicKeyEncryptData",
                   errorCode, std::string(error.what()));
    return false;
  }
}
