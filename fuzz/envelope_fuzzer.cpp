// Feeds fuzzed bytes to the operators' reader of feedback envelopes, which reads
// what anyone may have put into the public storage. The first byte chooses: even,
// the rest is read as an envelope, which must either open or be refused with
// std::runtime_error; odd, the rest is encrypted for the target's key and must
// open to itself, and with one byte of the envelope changed (at a place the next
// two bytes choose) it must be refused.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "crypto/public_key_encryption.h"
#include "tools/envelope_decryption.h"
#include "tools/package_signing.h"

namespace {

const SigningKeyPair& Key() {
  static const SigningKeyPair key = MakeSigningKeyPair();
  return key;
}

bool Refused(const std::string& envelope) {
  try {
    DecryptEnvelope(Key().privateKeyPem, envelope);
    return false;
  } catch (const std::runtime_error&) {
    return true;
  }
}

void RoundTrip(const std::string& input) {
  const size_t place =
      input.size() >= 2 ? static_cast<uint8_t>(input[0]) << 8 | static_cast<uint8_t>(input[1]) : 0;
  const std::string plaintext = input.size() >= 2 ? input.substr(2) : std::string();
  std::string envelope;
  if (!PublicKeyEncryptData(Key().publicKey, plaintext.c_str(), envelope)) std::abort();
  // The plaintext ends at its first NUL.
  if (DecryptEnvelope(Key().privateKeyPem, envelope) != std::string(plaintext.c_str())) std::abort();
  envelope[place % envelope.size()] ^= 0x01;
  if (!Refused(envelope)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    Refused(rest);
  } else {
    RoundTrip(rest);
  }
  return 0;
}
