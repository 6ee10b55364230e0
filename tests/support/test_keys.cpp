/*
 * Loads the signing keys from the build's key folder, each on first use, and derives the public
 * half from the private PEM.
 */
#include "tests/support/test_keys.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/test_paths.h"
#include "tools/package_signing.h"

namespace tovtest {
namespace {

TestKey Load(const char* name) {
  TestKey key;
  key.privateKeyFile = std::filesystem::path(TOV_TEST_KEYS_DIR) / name;
  std::ifstream file(key.privateKeyFile, std::ios::binary);
  if (!file) throw std::runtime_error("missing test key " + key.privateKeyFile.string());
  key.privateKeyPem.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  key.publicKey = PublicKeyOfPrivateKey(key.privateKeyPem);
  return key;
}

}  // namespace

const TestKey& SigningKey() {
  // Read once and shared by later callers; if Load throws, the next call tries again.
  static const TestKey key = Load("signing.pem");
  return key;
}

const TestKey& OtherKey() {
  static const TestKey key = Load("other.pem");
  return key;
}

}  // namespace tovtest
