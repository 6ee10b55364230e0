#pragma once
// Pinning a server to one exact certificate: during the TLS handshake the
// server's leaf certificate, DER-encoded, must equal the pinned bytes, and
// nothing else about it (issuer, chain, names, dates) is looked at. The check
// runs before the handshake completes, so a server that does not match never
// receives a byte of the request. The client's HTTPS requests and the helper
// programs' own fetches pin with this one check; it logs nothing, and each
// caller reports a refusal in its own way.

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

// Used by one request on one thread.
class CertificatePin {
 public:
  // Takes the pinned certificate as server entries carry it: base64 of its DER
  // bytes. False when the text does not decode; a pin installed then refuses
  // every handshake.
  bool Decode(const std::string& base64Certificate);

  // Makes every handshake of the context accept exactly the pinned leaf, and
  // fail on any other. The pin must outlive the context's handshakes.
  void InstallOn(SSL_CTX* context);

  // True once a handshake has been refused.
  bool MismatchSeen() const { return mismatchSeen_; }

 private:
  // OpenSSL's verification step, replaced: true only for the exact pinned leaf.
  static int VerifyLeaf(struct x509_store_ctx_st* store, void* pin);

  std::string der_;
  bool mismatchSeen_ = false;
};
