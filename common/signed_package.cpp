#include "common/signed_package.h"

#include <zlib.h>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

#include <json/value.h>

#include "encoding/json_text.h"

namespace {

using Verifier = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier;

// The zlib form inflates in steps of 1 KiB, the limit checked after each. The
// gzip form (upgrades, megabytes large) takes larger steps straight into the
// text: the step bounds how far the text can pass the limit before it is seen.
constexpr std::size_t kZlibStep = 1024;
constexpr std::size_t kGzipStep = 256 * 1024;
// zlib's window bits for a zlib header, and for a gzip one.
constexpr int kZlibWindowBits = MAX_WBITS;
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

const CryptoPP::byte* Bytes(const char* text) { return reinterpret_cast<const CryptoPP::byte*>(text); }

SignedPackageCheck Refused(SignedPackageFailure failure, std::string detail = {}) {
  return {failure, std::move(detail)};
}

class InflateStream {
 public:
  explicit InflateStream(int windowBits) : ready_(inflateInit2(&stream_, windowBits) == Z_OK) {}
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

struct InflateForm {
  int windowBits;
  std::size_t step;
  SignedPackageFailure cannotStart;
  SignedPackageFailure damaged;
  SignedPackageFailure overflow;
};

constexpr InflateForm kZlibForm{kZlibWindowBits, kZlibStep, SignedPackageFailure::InflateInit,
                                SignedPackageFailure::InflateError, SignedPackageFailure::InflateOverflow};
constexpr InflateForm kGzipForm{kGzipWindowBits, kGzipStep, SignedPackageFailure::GunzipError,
                                SignedPackageFailure::GunzipError, SignedPackageFailure::GunzipOverflow};

// Why zlib stopped, for the damaged forms that carry a reason.
std::string InflateProblem(const z_stream& stream, int result) {
  if (stream.msg != nullptr) return stream.msg;
  return result == Z_BUF_ERROR ? "the compressed stream ends early" : "zlib error " + std::to_string(result);
}

SignedPackageCheck Inflate(std::string_view package, const InflateForm& form, std::string& text) {
  InflateStream inflater(form.windowBits);
  if (!inflater.Ready()) return Refused(form.cannotStart, "the inflate stream cannot be started");
  z_stream& stream = inflater.Stream();
  std::string_view rest = package;
  while (true) {
    // zlib counts its input in 32 bits; a longer package is handed over in parts.
    if (stream.avail_in == 0 && !rest.empty()) {
      const std::size_t part = std::min<std::size_t>(rest.size(), UINT_MAX);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
      stream.avail_in = static_cast<uInt>(part);
      rest.remove_prefix(part);
    }
    const std::size_t before = text.size();
    text.resize(before + form.step);
    stream.next_out = reinterpret_cast<Bytef*>(text.data() + before);
    stream.avail_out = static_cast<uInt>(form.step);
    const int result = inflate(&stream, Z_NO_FLUSH);
    text.resize(before + form.step - stream.avail_out);
    if (result != Z_OK && result != Z_STREAM_END)
      return Refused(form.damaged, InflateProblem(stream, result));
    if (text.size() > kSignedDataPackageMaxSize) return Refused(form.overflow);
    if (result == Z_STREAM_END) return {};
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

SignedPackageCheck CheckText(std::string_view signingPublicKey, const std::string& text, std::string& data) {
  Json::Value root;
  std::string errors;
  if (!ParseJsonLenient(text, root, &errors)) return Refused(SignedPackageFailure::NotJson, errors);
  std::string payload;
  std::string signature;
  std::string digest;
  try {
    payload = MemberText(root, "data");
    signature = MemberText(root, "signature");
    digest = MemberText(root, "signingPublicKeyDigest");
  } catch (const std::exception& error) {
    return Refused(SignedPackageFailure::MemberNotText, error.what());
  }
  // The digest names the key the package was made for; checked before any
  // signature work so that a package for another build is told apart.
  if (digest != SigningPublicKeyDigest(signingPublicKey)) return Refused(SignedPackageFailure::KeyMismatch);
  if (!SignatureIsValid(signingPublicKey, payload, signature))
    return Refused(SignedPackageFailure::BadSignature);
  data = std::move(payload);
  return {};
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

SignedPackageCheck CheckSignedPackage(std::string_view signingPublicKey, std::string_view package, bool gzip,
                                      std::string& data) {
  data.clear();
  std::string text;
  SignedPackageCheck inflated = Inflate(package, gzip ? kGzipForm : kZlibForm, text);
  if (!inflated.Genuine()) return inflated;
  if (gzip && text.empty()) return Refused(SignedPackageFailure::GunzipEmpty);
  return CheckText(signingPublicKey, text, data);
}
