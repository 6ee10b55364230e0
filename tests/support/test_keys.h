#pragma once
// Two RSA-4096 key pairs made by the openssl tool when the tests are built, so
// that the tests sign with keys the code under test did not make.

#include <filesystem>
#include <string>

namespace tovtest {

struct TestKey {
  std::filesystem::path privateKeyFile;  // PKCS#8 PEM
  std::string privateKeyPem;
  std::string publicKey;  // the build's form: Base64 of the DER SubjectPublicKeyInfo
};

// The key the packages under test are signed for.
const TestKey& SigningKey();
// Another key, standing in for a package made for a different build.
const TestKey& OtherKey();

}  // namespace tovtest
