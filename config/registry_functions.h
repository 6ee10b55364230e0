#pragma once
// Single values under the client's key of the current user, "Software\\Tovrane3":
// plain writers and a plain string reader, and the settings readers, which fall
// back to a default and take the settings mutex.
//
// Text values are UTF-8 in the store. The narrow functions take and give that
// UTF-8 as it stands; the wide ones convert.

#include <cstdint>
#include <string>

namespace platform {
class Mutex;
}

// The key path, under the current user's hive.
inline constexpr const char* kRegistrySettingsKey = "Software\\Tovrane3";

// The one process-wide recursive lock of the settings readers and of
// Settings::FromJson. Hold it with AutoMUTEX to make several reads and writes one
// step. May be called from any thread, also during static initialisation.
platform::Mutex& SettingsMutex();

// Sets a REG_DWORD. False (and a debug log line) when the store refuses it.
// May be called from any thread; takes no lock.
bool WriteRegistryDwordValue(const std::string& name, std::uint32_t value);

// Sets a REG_SZ from UTF-8 text. False (and a debug log line) when the store
// refuses it; failedReasonTooLarge is set when the text is too large for the
// store, and left alone otherwise; *errorCode (when given) receives the store's
// code and errno the system's error behind it (see platform/registry.h).
// May be called from any thread; takes no lock.
bool WriteRegistryStringValue(const std::string& name, const std::string& value, bool& failedReasonTooLarge,
                              long* errorCode = nullptr);

// The same for wide text, stored as its UTF-8 form; text that has no UTF-8 form
// is refused (code 13, errno EILSEQ).
bool WriteRegistryStringValue(const std::string& name, const std::wstring& value, bool& failedReasonTooLarge,
                              long* errorCode = nullptr);

// Reads a REG_SZ; false when it is missing, unreadable or of another type (value
// is then left alone). The wide form also fails for text that is not UTF-8.
// May be called from any thread; takes no lock.
bool ReadRegistryStringValue(const std::string& name, std::string& value);
bool ReadRegistryStringValue(const std::string& name, std::wstring& value);

// The settings DWORD reader: the stored number when the value is a REG_DWORD of
// four bytes, else 0; with writeDefault, a value that was not such a DWORD is
// (re)written as 0. Use it for the values that have no getter of their own:
// "SkipBrowser", "SkipProxySettings", "SkipAutoConnect".
// May be called from any thread; takes the settings mutex.
std::uint32_t ReadRegistryDwordValue(const std::string& name, bool writeDefault = false);

// The settings string readers: the stored REG_SZ, else defaultValue, which is
// written back when writeDefault is set.
// May be called from any thread; take the settings mutex.
std::string ReadRegistryStringSetting(const std::string& name, const std::string& defaultValue,
                                      bool writeDefault = false);
std::wstring ReadRegistryStringSetting(const std::string& name, const std::wstring& defaultValue,
                                       bool writeDefault = false);
