#pragma once
// Upgrade packages: signed data packages in gzip form whose payload is the
// Base64 text of the whole new program file. The client's own upgrade download
// and the upgrades the tunnel-core program downloads are both unpacked here.

#include <string>
#include <string_view>

// True when the package is genuine for the key (standard Base64 of a DER public
// key); `executable` then holds its payload decoded from Base64, empty when the
// payload is not Base64. False (the reason logged by the package check) leaves
// `executable` empty. May be called from any thread.
bool UnpackUpgradePackage(std::string_view package, std::string& executable, std::string_view signingKey);
