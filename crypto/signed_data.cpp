#include "crypto/signed_data.h"

#include <zlib.h>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/gzip.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>

#include <json/value.h>

#include "diagnostics/log.h"
#include "encoding/json_text.h"

namespace {

constexpr wchar_t kFunctionName[] = L"verifySignedDataPackage";
constexpr std::size_t kInflateStep = 1024;
// Compressed bytes handed to the gzip decoder at a time. Deflate expands a byte
// at most about a thousandfold, so the decoder's output can exceed the limit by
// only about a mebibyte before the next check sees it.
constexpr std::size_t kGunzipFeed = 1024;

using Verifier = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier;

const CryptoPP::byte* Bytes(const char* text) { return reinterpret_cast<const CryptoPP::byte*>(text); }

// Logs one of the decompression lines, which carry the function name and the
// thread's last system error.
void LogWithErrorCode(const wchar_t* format) {
  const int errorCode = errno;
  PostLogMessage(LogSensitivity::Plain, false, format, kFunctionName, errorCode);
}

bool Gunzip(const char* package, std::size_t packageLength, std::string& text) {
  try {
    CryptoPP::Gunzip unzipper;
    // Checking after every piece keeps a package that inflates far beyond the
    // limit from filling memory before it is refused.
    for (std::size_t offset = 0; offset < packageLength; offset += kGunzipFeed) {
      unzipper.Put(Bytes(package) + offset, std::min(kGunzipFeed, packageLength - offset));
      if (unzipper.MaxRetrievable() > kSignedDataPackageMaxSize) {
        LogWithErrorCode(L"%s: Gunzip overflow (%d)");
        return false;
      }
    }
    unzipper.MessageEnd();
    const CryptoPP::lword available = unzipper.MaxRetrievable();
    if (available == 0) {
      LogWithErrorCode(L"%s: unzipper.MaxRetrievable returned 0 (%d)");
      return false;
    }
    if (available > kSignedDataPackageMaxSize) {
      LogWithErrorCode(L"%s: Gunzip overflow (%d)");
      return false;
    }
    text.resize(static_cast<std::size_t>(available));
    unzipper.Get(reinterpret_cast<CryptoPP::byte*>(text.data()), text.size());
    return true;
  } catch (const std::exception& error) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s: Gunzip exception: %S", kFunctionName,
                   std::string(error.what()));
    return false;
  }
}

class InflateStream {
 public:
  InflateStream() : ready_(inflateInit(&stream_) == Z_OK) {}
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
  ~InflateStream() {
    if (ready_) inflateEnd(&stream_);
  }

  bool Ready() const { return ready_; }
  z_stream& Stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

bool Inflate(const char* package, std::size_t packageLength, std::string& text) {
  InflateStream inflater;
  if (!inflater.Ready()) {
    LogWithErrorCode(L"%s: inflateInit failed (%d)");
    return false;
  }
  z_stream& stream = inflater.Stream();
  const char* next = package;
  std::size_t remaining = packageLength;
  unsigned char buffer[kInflateStep];
  while (true) {
    // zlib counts its input in 32 bits; a longer package is handed over in parts.
    if (stream.avail_in == 0 && remaining > 0) {
      const std::size_t part = std::min<std::size_t>(remaining, UINT_MAX);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
      stream.avail_in = static_cast<uInt>(part);
      next += part;
      remaining -= part;
    }
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    const int result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) {
      LogWithErrorCode(L"%s: inflate failed (%d)");
      return false;
    }
    text.append(reinterpret_cast<const char*>(buffer), sizeof buffer - stream.avail_out);
    if (text.size() > kSignedDataPackageMaxSize) {
      LogWithErrorCode(L"%s: inflate overflow (%d)");
      return false;
    }
    if (result == Z_STREAM_END) return true;
  }
}

// A missing member reads as the integer 0, that is the text "0"; a member that is
// an array or an object throws, as does a root that is neither null nor an object.
std::string MemberText(const Json::Value& root, const char* name) {
  static const Json::Value missing(0);
  const Json::Value* member = root.find(name, name + std::strlen(name));
  return (member ? *member : missing).asString();
}

// Any failure of the library (a key or signature that does not decode, a key
// that is not RSA) counts as an invalid signature.
bool SignatureIsValid(std::string_view signingPublicKey, const std::string& data,
                      const std::string& signatureText) {
  try {
    CryptoPP::StringSource keySource(Bytes(signingPublicKey.data()), signingPublicKey.size(), true,
                                     new CryptoPP::Base64Decoder);
    CryptoPP::RSA::PublicKey publicKey;
    publicKey.Load(keySource);
    std::string signature;
    CryptoPP::StringSource(signatureText, true,
                           new CryptoPP::Base64Decoder(new CryptoPP::StringSink(signature)));
    const Verifier verifier(publicKey);
    // The filter takes the last bytes of its input as the signature; with a
    // shorter one it would read the tail of "data" as the signature, and a
    // genuine package's data followed by its signature would pass unsigned.
    if (signature.size() != verifier.SignatureLength()) return false;
    CryptoPP::byte valid = 0;
    CryptoPP::SignatureVerificationFilter filter(verifier, new CryptoPP::ArraySink(&valid, 1),
                                                 CryptoPP::SignatureVerificationFilter::SIGNATURE_AT_END |
                                                     CryptoPP::SignatureVerificationFilter::PUT_RESULT);
    filter.Put(Bytes(data.data()), data.size());
    filter.Put(Bytes(signature.data()), signature.size());
    filter.MessageEnd();
    return valid != 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string SigningPublicKeyDigest(std::string_view signingPublicKey) {
  std::string digest;
  CryptoPP::SHA256 hash;
  CryptoPP::StringSource(
      Bytes(signingPublicKey.data()), signingPublicKey.size(), true,
      new CryptoPP::HashFilter(hash, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(digest), false)));
  return digest;
}

bool verifySignedDataPackage(std::string_view signingPublicKey, const char* package,
                             std::size_t packageLength, bool gzip, std::string& output) {
  output.clear();
  std::string text;
  if (!(gzip ? Gunzip(package, packageLength, text) : Inflate(package, packageLength, text))) {
    return false;
  }

  Json::Value root;
  std::string errors;
  if (!ParseJsonLenient(text, root, &errors)) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s: JSON parse failed: %S", kFunctionName, errors);
    return false;
  }
  std::string data;
  std::string signature;
  std::string digest;
  try {
    data = MemberText(root, "data");
    signature = MemberText(root, "signature");
    digest = MemberText(root, "signingPublicKeyDigest");
  } catch (const std::exception& error) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s: JSON parse exception: %S", kFunctionName,
                   std::string(error.what()));
    return false;
  }

  // The digest names the key the package was made for; checked before any
  // signature work so that a package for another build is told apart.
  if (digest != SigningPublicKeyDigest(signingPublicKey)) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s: public key mismatch.  This build must be too old.",
                   kFunctionName);
    return false;
  }
  if (!SignatureIsValid(signingPublicKey, data, signature)) return false;
  output = std::move(data);
  return true;
}
