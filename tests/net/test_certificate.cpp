/*
 * Builds self-signed P-256 certificates in memory with OpenSSL and gives out their encoded forms.
 * Make creates the key, fills in the fields and signs last; the result owns both objects. Der
 * encodes the finished certificate, and Base64 wraps those same bytes, the form in which the tests
 * pin it.
 */
#include "tests/net/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "encoding/encoding.h"

namespace nettest {

// Defined here because the header only forward-declares the OpenSSL types.
void TestCertificate::FreeCertificate::operator()(X509* certificate) const { X509_free(certificate); }
void TestCertificate::FreeKey::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

TestCertificate TestCertificate::Make(const std::string& commonName, std::chrono::hours notBefore,
                                      std::chrono::hours notAfter) {
  TestCertificate made;
  made.key_.reset(EVP_EC_gen("P-256"));
  made.certificate_.reset(X509_new());
  X509* certificate = made.certificate_.get();
  if (!made.key_ || !certificate) throw std::runtime_error("TestCertificate: out of memory");

  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Keeps the number below 2^63, so a first byte of 0xFF becomes 0x7F and the DER integer needs no
  // leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(certificate));
  BN_free(serialNumber);

  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(certificate, 2);
  X509_gmtime_adj(X509_getm_notBefore(certificate),
                  std::chrono::duration_cast<std::chrono::seconds>(notBefore).count());
  X509_gmtime_adj(X509_getm_notAfter(certificate),
                  std::chrono::duration_cast<std::chrono::seconds>(notAfter).count());
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509_set_pubkey(certificate, made.key_.get());

  // An address needs an IP entry, as clients do not match it against DNS names.
  const std::string altNames = commonName == "127.0.0.1" ? "IP:127.0.0.1,DNS:localhost" : "DNS:" + commonName;
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, altNames.c_str());
  if (extension) {
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // The signature covers the fields and the extension, so it has to follow them.
  if (X509_sign(certificate, made.key_.get(), EVP_sha256()) <= 0) {
    throw std::runtime_error("TestCertificate: signing failed");
  }
  return made;
}

std::string TestCertificate::Der() const {
  const int length = i2d_X509(certificate_.get(), nullptr);
  std::string der(static_cast<size_t>(length), '\0');
  // i2d_X509 moves the pointer it is given past the output, so it gets a copy.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(certificate_.get(), &out);
  return der;
}

std::string TestCertificate::Base64() const { return Base64Encode(Der()); }

}  // namespace nettest
