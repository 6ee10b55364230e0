#pragma once
// A stand-in for the Windows registry: keys with typed values, kept in an SQLite
// database so that writes are atomic and durable and several processes can use it
// at once. Results are Windows error codes, since callers test for them.
//
// Stores:
//  - CurrentUser: $XDG_CONFIG_HOME/tovrane3/registry.db (file 0600, folder 0700).
//  - LocalMachine: the file named by $TOVRANE3_MACHINE_REGISTRY, else
//    /var/lib/tovrane3/machine-registry.db; writable only where the file system
//    allows it (at the default place: by root), access denied otherwise.
// A value larger than the size cap ($TOVRANE3_REGISTRY_VALUE_LIMIT bytes, default
// 1 MiB) is refused with ERROR_NO_SYSTEM_RESOURCES, as the real registry refuses
// values that are too large.
//
// A failed call leaves errno set to the system's error behind it (EROFS for a
// store on a read-only file system, ENOSPC for a full disk), or 0 for a failure
// that has none (a missing value, a value too large).
//
// All functions may be called from any thread and take no lock of the client's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr long ERROR_SUCCESS = 0;
inline constexpr long ERROR_FILE_NOT_FOUND = 2;
inline constexpr long ERROR_ACCESS_DENIED = 5;
// Data that cannot be stored as given (text with no UTF-8 form).
inline constexpr long ERROR_INVALID_DATA = 13;
inline constexpr long ERROR_MORE_DATA = 234;
inline constexpr long ERROR_NO_SYSTEM_RESOURCES = 1450;
// Any other failure of the store itself (damaged file, full disk).
inline constexpr long ERROR_REGISTRY_IO_FAILED = 1016;

enum class Hive { CurrentUser, LocalMachine };

// The Windows type numbers.
enum class RegistryType : std::uint32_t { String = 1, Dword = 4, MultiString = 7 };

// A value as stored: String is UTF-8 text without a terminator; Dword is four
// bytes, little-endian; MultiString is UTF-8 texts each ended by a NUL, plus a
// final NUL.
struct RegistryValue {
  RegistryType type = RegistryType::String;
  std::string data;
};

// A REG_DWORD of the number.
RegistryValue DwordValue(std::uint32_t number);
// The number of a REG_DWORD of four bytes; nullopt for any other value.
std::optional<std::uint32_t> DwordFromValue(const RegistryValue& value);

// Key paths use backslashes, for example "Software\\Tovrane3"; they are compared
// case-insensitively (ASCII), value names too.

// Creates the key if it is missing.
long RegistryCreateKey(Hive hive, const std::string& keyPath);

// ERROR_SUCCESS when the key exists, else ERROR_FILE_NOT_FOUND.
long RegistryOpenKey(Hive hive, const std::string& keyPath);

// As RegistryOpenKey, for a caller about to change the key: ERROR_ACCESS_DENIED
// when this process may not write the hive's store (checked first, as opening a
// key with write access is refused before the key is looked up).
long RegistryOpenKeyForWriting(Hive hive, const std::string& keyPath);

// Creates the key if needed and sets the value, replacing one of any type.
long RegistrySetValue(Hive hive, const std::string& keyPath, const std::string& name,
                      const RegistryValue& value);

// Reads a value. With maxBytes, a longer value gives ERROR_MORE_DATA and the
// size it needs in *requiredBytes (when given).
long RegistryQueryValue(Hive hive, const std::string& keyPath, const std::string& name, RegistryValue* value,
                        std::optional<size_t> maxBytes = std::nullopt, size_t* requiredBytes = nullptr);

long RegistryDeleteValue(Hive hive, const std::string& keyPath, const std::string& name);

// Deletes the key, its values and its subkeys.
long RegistryDeleteKey(Hive hive, const std::string& keyPath);

// The value names of a key, in the order they were first set.
long RegistryEnumValues(Hive hive, const std::string& keyPath, std::vector<std::string>* names);

// The file that backs a hive (for diagnostics and tests).
std::string RegistryStorePath(Hive hive);

// A failure in words, for log lines: what the code means, then, for a failure
// of the store itself, its file and the system's error, for example
// "access denied: ~/.config/tovrane3/registry.db: read-only file system".
std::string RegistryFailureText(Hive hive, long code, int systemError);

}  // namespace platform
