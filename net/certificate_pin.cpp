#include "net/certificate_pin.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "diagnostics/log.h"
#include "encoding/encoding.h"

namespace {

// The system error code of data that is not in the expected form, as the log
// lines of the client have always carried it.
constexpr int kErrorInvalidData = 13;

std::string DerOf(X509* certificate) {
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return {};
  std::string der(static_cast<size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(certificate, &out) != length) return {};
  return der;
}

void LogMismatch() { PostLogMessage(LogSensitivity::Plain, false, L"ValidateServerCert failed"); }

}  // namespace

bool CertificatePin::Decode(const std::string& base64Certificate) {
  der_ = Base64Decode(base64Certificate);
  if (!der_.empty()) return true;
  PostLogMessage(LogSensitivity::Plain, false,
                 L"HTTPSRequest::ValidateServerCert:%d - CryptStringToBinaryA failed (%d)", 622,
                 kErrorInvalidData);
  LogMismatch();
  mismatchSeen_ = true;
  return false;
}

void CertificatePin::InstallOn(SSL_CTX* context) {
  // Replaces the whole chain verification: the pin is the only identity check.
  SSL_CTX_set_cert_verify_callback(context, &CertificatePin::VerifyLeaf, this);
}

int CertificatePin::VerifyLeaf(X509_STORE_CTX* store, void* pinPointer) {
  auto* pin = static_cast<CertificatePin*>(pinPointer);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr && DerOf(leaf) == pin->der_) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  pin->mismatchSeen_ = true;
  LogMismatch();
  return 0;
}
