/*
 * Runs the shared check of a signed package and turns its verdict into a log line and a bool.
 * verifySignedDataPackage hands its arguments to CheckSignedPackage, which also receives the
 * output string, and then passes the result to LogRefusal; decompression, parsing and signature
 * checking all happen inside that call. LogRefusal chooses the line by failure, adding either
 * errno or the check's own detail text.
 */
#include "crypto/signed_data.h"

#include <cerrno>

#include "diagnostics/log.h"

namespace {

constexpr wchar_t kFunctionName[] = L"verifySignedDataPackage";

// Logs one of the decompression lines, which carry the function name and the
// thread's last system error.
void LogWithErrorCode(const wchar_t* format) {
  // Read before the logging call, whose own work could change errno.
  const int errorCode = errno;
  PostLogMessage(LogSensitivity::Plain, false, format, kFunctionName, errorCode);
}

void LogWithDetail(const wchar_t* format, const std::string& detail) {
  PostLogMessage(LogSensitivity::Plain, false, format, kFunctionName, detail);
}

// The client's one log line for each reason; a bad signature has none.
void LogRefusal(const SignedPackageCheck& check) {
  // Without a default case, a compiler that warns about switches can point out a failure added to
  // the enum but not handled here.
  switch (check.failure) {
    case SignedPackageFailure::GunzipEmpty:
      return LogWithErrorCode(L"%s: unzipper.MaxRetrievable returned 0 (%d)");
    case SignedPackageFailure::GunzipOverflow:
      return LogWithErrorCode(L"%s: Gunzip overflow (%d)");
    case SignedPackageFailure::GunzipError:
      return LogWithDetail(L"%s: Gunzip exception: %S", check.detail);
    case SignedPackageFailure::InflateInit:
      return LogWithErrorCode(L"%s: inflateInit failed (%d)");
    case SignedPackageFailure::InflateError:
      return LogWithErrorCode(L"%s: inflate failed (%d)");
    case SignedPackageFailure::InflateOverflow:
      return LogWithErrorCode(L"%s: inflate overflow (%d)");
    case SignedPackageFailure::NotJson:
      return LogWithDetail(L"%s: JSON parse failed: %S", check.detail);
    case SignedPackageFailure::MemberNotText:
      return LogWithDetail(L"%s: JSON parse exception: %S", check.detail);
    case SignedPackageFailure::KeyMismatch:
      PostLogMessage(LogSensitivity::Plain, false, L"%s: public key mismatch.  This build must be too old.",
                     kFunctionName);
      return;
    // LogRefusal runs after successful checks too, so None must stay silent.
    case SignedPackageFailure::None:
    case SignedPackageFailure::BadSignature:
      return;
  }
}

}  // namespace

bool verifySignedDataPackage(std::string_view signingPublicKey, const char* package,
                             std::size_t packageLength, bool gzip, std::string& output) {
  // The explicit length matters: compressed data may contain zero bytes.
  const SignedPackageCheck check =
      CheckSignedPackage(signingPublicKey, std::string_view(package, packageLength), gzip, output);
  LogRefusal(check);
  return check.Genuine();
}
