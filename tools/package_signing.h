#pragma once
// The signing side of signed data packages, for the package tool, the tests and
// the relay: RSA-4096 key pairs, signatures and packages in both compressed forms.
// Nothing here is part of the client. Failures throw std::runtime_error with a
// text for the user.

#include <cryptopp/rsa.h>

#include <string>
#include <string_view>

enum class PackageForm { Zlib, Gzip };

struct SigningKeyPair {
  // PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----"), as the openssl tool writes it.
  std::string privateKeyPem;
  // Standard Base64 of the DER SubjectPublicKeyInfo, on one line: the form of the
  // build's key values.
  std::string publicKey;
};

// A new RSA-4096 key pair.
SigningKeyPair MakeSigningKeyPair();

// A PEM private key, PKCS#8 or PKCS#1 ("RSA PRIVATE KEY"), unencrypted.
CryptoPP::RSA::PrivateKey LoadPrivateKey(std::string_view privateKeyPem);

// The public key of a PEM private key, PKCS#8 or PKCS#1 ("RSA PRIVATE KEY"),
// unencrypted; in the form of SigningKeyPair::publicKey.
std::string PublicKeyOfPrivateKey(std::string_view privateKeyPem);

// The RSASSA-PKCS1-v1_5 SHA-256 signature of the bytes, raw.
std::string SignData(std::string_view privateKeyPem, std::string_view data);

// Standard Base64 on one line, without line breaks.
std::string Base64Line(std::string_view bytes);

// The text compressed as a zlib stream or as gzip.
std::string CompressPackage(std::string_view text, PackageForm form);

// The JSON text {"data", "signature", "signingPublicKeyDigest"} of a package
// whose data is signed with the private key, compressed in the form. The data
// must be UTF-8 text.
std::string MakeSignedDataPackage(std::string_view privateKeyPem, std::string_view data, PackageForm form);
