/*
 * Checks a signed gzip package and decodes its payload into the program file, touching the payload
 * only after the check passes.
 */
#include "crypto/upgrade_package.h"

#include "crypto/signed_data.h"
#include "encoding/encoding.h"

bool UnpackUpgradePackage(std::string_view package, std::string& executable, std::string_view signingKey) {
  executable.clear();
  std::string payload;
  if (!verifySignedDataPackage(signingKey, package.data(), package.size(), true, payload)) {
    return false;
  }
  executable = Base64Decode(payload);
  return true;
}
