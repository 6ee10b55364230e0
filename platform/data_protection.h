#pragma once
// Encryption of small secrets for the current user, so that they can rest in the
// settings store: AES-256-GCM under a per-user key, taken from the desktop's
// Secret Service when a session bus offers one, else from a 0600 key file in the
// config folder.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The protected form of the bytes (binary); nullopt when no key can be had.
// May be called from any thread.
std::optional<std::string> ProtectData(std::string_view plain);

// The bytes back; nullopt when the data was not protected by this user's key or
// was changed since. May be called from any thread.
std::optional<std::string> UnprotectData(std::string_view protectedData);

}  // namespace platform
