#pragma once
// Signed data packages: what the client downloads from cloud storage (the remote
// server list, upgrades) arrives as a compressed JSON object carrying a payload
// text, an RSA signature over it and the digest of the key that signed it.
// Nothing downloaded is used before it has passed verifySignedDataPackage.

#include <cstddef>
#include <string>
#include <string_view>

// The check itself, its size limit and the key digest.
#include "common/signed_package.h"

// Decompresses the package (gzip when `gzip` is set, else a zlib stream), checks
// that it names `signingPublicKey` (standard Base64 of a DER SubjectPublicKeyInfo,
// exactly as the build carries it) and that its RSASSA-PKCS1-v1_5 SHA-256
// signature over "data" is valid. True: `output` holds the "data" payload. False:
// `output` is empty and the reason, if any, has been logged.
// May be called from any thread.
bool verifySignedDataPackage(std::string_view signingPublicKey, const char* package,
                             std::size_t packageLength, bool gzip, std::string& output);
