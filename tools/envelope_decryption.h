#pragma once
// The operators' side of the client's public-key encryption: opens what
// PublicKeyEncryptData made (crypto/public_key_encryption.h) with the RSA private
// key whose public half it was made for. Not part of the client.

#include <string>
#include <string_view>

// The plaintext of the envelope, given the PEM private key (PKCS#8 or PKCS#1,
// unencrypted). The envelope must be exactly as it was written: any changed byte
// (its layout, its Base64, a size, the MAC, a wrapped key, the padding) throws
// std::runtime_error naming the reason, and nothing is decrypted before the MAC
// has been checked.
// May be called from any thread.
std::string DecryptEnvelope(std::string_view privateKeyPem, std::string_view envelope);
