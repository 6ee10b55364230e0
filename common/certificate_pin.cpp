#include "common/certificate_pin.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "encoding/encoding.h"

namespace {

std::string DerOf(X509* certificate) {
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return {};
  std::string der(static_cast<size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(certificate, &out) != length) return {};
  return der;
}

}  // namespace

bool CertificatePin::Decode(const std::string& base64Certificate) {
  der_ = Base64Decode(base64Certificate);
  return !der_.empty();
}

void CertificatePin::InstallOn(SSL_CTX* context) {
  // Replaces the whole chain verification: the pin is the only identity check.
  // A context that did not verify its peer would go on after a refusal.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(context, &CertificatePin::VerifyLeaf, this);
}

int CertificatePin::VerifyLeaf(X509_STORE_CTX* store, void* pinPointer) {
  auto* pin = static_cast<CertificatePin*>(pinPointer);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // An empty pin matches nothing, not even a leaf that cannot be encoded.
  if (leaf != nullptr && !pin->der_.empty() && DerOf(leaf) == pin->der_) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  pin->mismatchSeen_ = true;
  return 0;
}
