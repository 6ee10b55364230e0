#pragma once
// Self-signed certificates made on the spot, so that every test can have the
// exact certificate it needs: one for 127.0.0.1, one for another name, one that
// has expired.

#include <chrono>
#include <memory>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace nettest {

class TestCertificate {
 public:
  // A P-256 key and a certificate for the common name (with 127.0.0.1 and
  // localhost as alternative names unless the name is something else), valid
  // from now + notBefore to now + notAfter.
  static TestCertificate Make(const std::string& commonName,
                              std::chrono::hours notBefore = std::chrono::hours(-1),
                              std::chrono::hours notAfter = std::chrono::hours(24));

  X509* Certificate() const { return certificate_.get(); }
  EVP_PKEY* Key() const { return key_.get(); }
  // The DER encoding and its base64 form, as a server entry pins it.
  std::string Der() const;
  std::string Base64() const;

 private:
  struct FreeCertificate {
    void operator()(X509* certificate) const;
  };
  struct FreeKey {
    void operator()(EVP_PKEY* key) const;
  };
  std::unique_ptr<X509, FreeCertificate> certificate_;
  std::unique_ptr<EVP_PKEY, FreeKey> key_;
};

}  // namespace nettest
