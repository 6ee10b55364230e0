/*
 * Stores and reads single numbers and texts under one key of the current user's hive, and turns a
 * missing or unusable value into a default for callers that want one. Both text writers end in one
 * shared routine that creates the key before setting the value, and wide text passes through UTF-8
 * in either direction. The plain readers and writers take no lock, while the settings readers hold
 * the settings mutex over the read and the optional write of the default. A refused write is
 * logged with errno preserved, so the caller can still examine it after a false return.
 */
#include "config/registry_functions.h"

#include <cerrno>
#include <stdexcept>

#include "diagnostics/log.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "encoding/encoding.h"

using platform::Hive;
using platform::RegistryType;
using platform::RegistryValue;

namespace {

// Logs the store's refusal with the reason in words; errno, which tells the
// caller the system's error, is kept through the log.
void LogRefusal(const wchar_t* format, const wchar_t* function, const std::string& name, long code) {
  const int error = errno;
  // The format passed in must consume function, name and code in that order, as %s, %S and %ld;
  // the appended %S then takes the reason text.
  PostLogMessage(LogSensitivity::Plain, true, std::wstring(format) + L" (%S)", function, name, code,
                 platform::RegistryFailureText(Hive::CurrentUser, code, error));
  errno = error;
}

}  // namespace

platform::Mutex& SettingsMutex() {
  // Built on first use, so that readers called from other static initialisers
  // never find it unconstructed; never destroyed, so late readers never find it gone.
  static platform::Mutex* mutex = new platform::Mutex();
  return *mutex;
}

bool WriteRegistryDwordValue(const std::string& name, std::uint32_t value) {
  RegistryValue stored{RegistryType::Dword, std::string(4, '\0')};
  for (size_t i = 0; i < 4; ++i) {
    // Lowest byte first, whatever the machine's own byte order: 300 (0x12C) is stored as 2C 01 00
    // 00.
    stored.data[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  long code = platform::RegistrySetValue(Hive::CurrentUser, kRegistrySettingsKey, name, stored);
  if (code != platform::ERROR_SUCCESS) {
    LogRefusal(L"%s failed for %S with code %ld", L"WriteRegistryDwordValue", name, code);
    return false;
  }
  return true;
}

namespace {

// Shared by the narrow and wide writers, which differ only in the log format for a failed set. A
// failure to create the key never touches failedReasonTooLarge.
bool WriteStringValue(const std::string& name, const std::string& utf8, const wchar_t* setFailureFormat,
                      bool& failedReasonTooLarge, long* errorCode) {
  long code = platform::RegistryCreateKey(Hive::CurrentUser, kRegistrySettingsKey);
  if (code != platform::ERROR_SUCCESS) {
    if (errorCode != nullptr) *errorCode = code;
    LogRefusal(L"%s: RegCreateKeyEx failed for %S with code %ld", L"WriteRegistryStringValue", name, code);
    return false;
  }
  code = platform::RegistrySetValue(Hive::CurrentUser, kRegistrySettingsKey, name,
                                    RegistryValue{RegistryType::String, utf8});
  if (code != platform::ERROR_SUCCESS) {
    if (code == platform::ERROR_NO_SYSTEM_RESOURCES) {
      failedReasonTooLarge = true;
    }
    if (errorCode != nullptr) *errorCode = code;
    LogRefusal(setFailureFormat, L"WriteRegistryStringValue", name, code);
    return false;
  }
  return true;
}

}  // namespace

bool WriteRegistryStringValue(const std::string& name, const std::string& value, bool& failedReasonTooLarge,
                              long* errorCode) {
  return WriteStringValue(name, value, L"%s: RegSetValueExA failed for %S with code %ld",
                          failedReasonTooLarge, errorCode);
}

bool WriteRegistryStringValue(const std::string& name, const std::wstring& value, bool& failedReasonTooLarge,
                              long* errorCode) {
  std::string utf8;
  try {
    utf8 = WStringToUTF8(value);
  } catch (const std::range_error&) {
    // Text with no UTF-8 form could never be read back, so it is refused.
    PostLogMessage(LogSensitivity::Plain, true, L"%s: RegSetValueExW failed for %S with code %ld",
                   L"WriteRegistryStringValue", name, platform::ERROR_INVALID_DATA);
    if (errorCode != nullptr) *errorCode = platform::ERROR_INVALID_DATA;
    // Set after the log call, which could otherwise overwrite it.
    errno = EILSEQ;
    return false;
  }
  return WriteStringValue(name, utf8, L"%s: RegSetValueExW failed for %S with code %ld", failedReasonTooLarge,
                          errorCode);
}

bool ReadRegistryStringValue(const std::string& name, std::string& value) {
  RegistryValue stored;
  if (platform::RegistryQueryValue(Hive::CurrentUser, kRegistrySettingsKey, name, &stored) !=
          platform::ERROR_SUCCESS ||
      stored.type != RegistryType::String) {
    return false;
  }
  value = std::move(stored.data);
  return true;
}

bool ReadRegistryStringValue(const std::string& name, std::wstring& value) {
  std::string utf8;
  if (!ReadRegistryStringValue(name, utf8)) {
    return false;
  }
  try {
    // The assignment happens only once the conversion has succeeded, so a throw leaves the
    // caller's value as it was.
    value = UTF8ToWString(utf8);
  } catch (const std::range_error&) {
    return false;
  }
  return true;
}

std::uint32_t ReadRegistryDwordValue(const std::string& name, bool writeDefault) {
  AutoMUTEX lock(SettingsMutex());
  RegistryValue stored;
  long code = platform::RegistryQueryValue(Hive::CurrentUser, kRegistrySettingsKey, name, &stored, size_t{4});
  if (code == platform::ERROR_SUCCESS && stored.type == RegistryType::Dword && stored.data.size() == 4) {
    std::uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
      // Without the step through unsigned char, a byte such as 0x80 could be sign-extended to
      // 0xFFFFFF80 and spoil the higher bytes.
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(stored.data[i])) << (8 * i);
    }
    return value;
  }
  if (writeDefault) {
    // The outcome is ignored: the caller gets 0 whether or not the default could be stored.
    WriteRegistryDwordValue(name, 0);
  }
  return 0;
}

namespace {

// Text selects the narrow or wide overloads. For wide text, a stored value that is not UTF-8 also
// counts as unreadable, so writeDefault replaces it.
template <typename Text>
Text ReadStringSetting(const std::string& name, const Text& defaultValue, bool writeDefault) {
  AutoMUTEX lock(SettingsMutex());
  Text value;
  if (ReadRegistryStringValue(name, value)) {
    return value;
  }
  if (writeDefault) {
    bool tooLarge = false;
    WriteRegistryStringValue(name, defaultValue, tooLarge);
  }
  return defaultValue;
}

}  // namespace

std::string ReadRegistryStringSetting(const std::string& name, const std::string& defaultValue,
                                      bool writeDefault) {
  return ReadStringSetting(name, defaultValue, writeDefault);
}

std::wstring ReadRegistryStringSetting(const std::string& name, const std::wstring& defaultValue,
                                       bool writeDefault) {
  return ReadStringSetting(name, defaultValue, writeDefault);
}
