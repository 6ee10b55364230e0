#pragma once
// Encryption for the holder of one RSA private key: what the user sends as
// feedback travels through public storage, so only the network's operators may
// read it. A fresh AES-128 key encrypts the content, a fresh HMAC-SHA-256 key
// authenticates the IV and ciphertext, and both keys are wrapped with the
// operators' RSA public key (RSAES-OAEP with SHA-1). The client cannot decrypt
// what it made.

#include <string>
#include <string_view>

// Encrypts the plaintext, which ends at its first NUL, for `publicKeyBase64`
// (standard Base64 of a DER SubjectPublicKeyInfo, the form of the build's key
// values). The envelope is cleared first; true: it holds the seven-line JSON
// envelope {contentCiphertext, iv, wrappedEncryptionKey, contentMac,
// wrappedMacKey}. False: at most one line has been logged and the envelope must
// not be used. Never throws.
// May be called from any thread.
bool PublicKeyEncryptData(std::string_view publicKeyBase64, const char* plaintext, std::string& envelope);
