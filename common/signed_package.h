#pragma once
// The check of signed data packages, shared by the client and its helper
// programs: a compressed JSON object carrying a payload text ("data"), an RSA
// signature over it ("signature") and the digest of the key it was signed for
// ("signingPublicKeyDigest"). It logs nothing; each caller tells the reason for a
// refusal in its own way (the client's log lines are crypto/signed_data.h's).

#include <cstddef>
#include <string>
#include <string_view>

// The largest decompressed package accepted, in bytes (10 MiB).
inline constexpr std::size_t kSignedDataPackageMaxSize = 10485760;

// Why a package was refused, in the order the check meets them.
enum class SignedPackageFailure {
  None,
  GunzipEmpty,      // the gzip form inflates to nothing
  GunzipOverflow,   // the gzip form inflates beyond the limit
  GunzipError,      // the gzip form is damaged (detail: the reason)
  InflateInit,      // the zlib stream cannot be started
  InflateError,     // the zlib form is damaged
  InflateOverflow,  // the zlib form inflates beyond the limit
  NotJson,          // detail: the parser's messages
  MemberNotText,    // a member is an array or an object (detail: the reason)
  KeyMismatch,      // made for another key
  BadSignature,
};

struct SignedPackageCheck {
  SignedPackageFailure failure = SignedPackageFailure::None;
  std::string detail;
  bool Genuine() const { return failure == SignedPackageFailure::None; }
};

// Standard Base64, on one line, of the SHA-256 digest of the key's Base64 text:
// how a package names the key it was signed for. May be called from any thread.
std::string SigningPublicKeyDigest(std::string_view signingPublicKey);

// Inflates the package (gzip when `gzip` is set, else a zlib stream), checks that
// it names `signingPublicKey` (standard Base64 of a DER SubjectPublicKeyInfo,
// exactly as the build carries it) and that its RSASSA-PKCS1-v1_5 SHA-256
// signature over "data" is valid. `data` holds the payload when the package is
// genuine and is empty otherwise. May be called from any thread.
SignedPackageCheck CheckSignedPackage(std::string_view signingPublicKey, std::string_view package, bool gzip,
                                      std::string& data);
