#pragma once
// Where the client keeps its files. Every folder returned here is private to the
// user: created 0700, owned by the user and not a symbolic link, or refused.

#include <filesystem>
#include <optional>

namespace platform {

// The two folders below are never a fixed name in a folder that other users can
// write to (like /tmp), where someone could take the name first.

// $XDG_RUNTIME_DIR/tovrane3, else $XDG_CACHE_HOME/tovrane3/runtime (else
// ~/.cache/tovrane3/runtime); nullopt when neither can be made private. Holds
// the named locks.
std::optional<std::filesystem::path> PrivateRuntimeDirectory();

// The per-user private temporary folder: $XDG_RUNTIME_DIR/tovrane3-tmp, else
// $XDG_CACHE_HOME/tovrane3/tmp (else ~/.cache/tovrane3/tmp); nullopt when neither
// can be made private. Extracted helper programs go here.
std::optional<std::filesystem::path> PrivateTempDirectory();

// $XDG_CONFIG_HOME/tovrane3 (else ~/.config/tovrane3), created 0700: the
// registry database and the data-protection key.
std::filesystem::path ConfigDirectory();

// $XDG_DATA_HOME/Tovrane3 (else ~/.local/share/Tovrane3), created 0700: the
// tunnel-core files.
std::filesystem::path ApplicationDataDirectory();

// The path of the running executable (/proc/self/exe resolved); empty on failure.
std::filesystem::path RunningExecutablePath();

// Creates the folder (and its parents) if needed and checks that it is a real
// folder owned by the user with mode 0700, tightening the mode of one the user
// owns. False (errno set) when the folder cannot be made private.
bool EnsurePrivateDirectory(const std::filesystem::path& directory);

}  // namespace platform
