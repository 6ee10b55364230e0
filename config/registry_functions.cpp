#include "config/registry_functions.h"

#include <stdexcept>

#include "diagnostics/log.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "encoding/encoding.h"

using platform::Hive;
using platform::RegistryType;
using platform::RegistryValue;

namespace {

// The Windows code for data that cannot be stored as given.
constexpr long kErrorInvalidData = 13;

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
    stored.data[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  long code = platform::RegistrySetValue(Hive::CurrentUser, kRegistrySettingsKey, name, stored);
  if (code != platform::ERROR_SUCCESS) {
    PostLogMessage(LogSensitivity::Plain, true, L"%s failed for %S with code %ld", L"WriteRegistryDwordValue",
                   name, code);
    return false;
  }
  return true;
}

namespace {

bool WriteStringValue(const std::string& name, const std::string& utf8, const wchar_t* setFailureFormat,
                      bool& failedReasonTooLarge) {
  long code = platform::RegistryCreateKey(Hive::CurrentUser, kRegistrySettingsKey);
  if (code != platform::ERROR_SUCCESS) {
    PostLogMessage(LogSensitivity::Plain, true, L"%s: RegCreateKeyEx failed for %S with code %ld",
                   L"WriteRegistryStringValue", name, code);
    return false;
  }
  code = platform::RegistrySetValue(Hive::CurrentUser, kRegistrySettingsKey, name,
                                    RegistryValue{RegistryType::String, utf8});
  if (code != platform::ERROR_SUCCESS) {
    if (code == platform::ERROR_NO_SYSTEM_RESOURCES) {
      failedReasonTooLarge = true;
    }
    PostLogMessage(LogSensitivity::Plain, true, setFailureFormat, L"WriteRegistryStringValue", name, code);
    return false;
  }
  return true;
}

}  // namespace

bool WriteRegistryStringValue(const std::string& name, const std::string& value, bool& failedReasonTooLarge) {
  return WriteStringValue(name, value, L"%s: RegSetValueExA failed for %S with code %ld",
                          failedReasonTooLarge);
}

bool WriteRegistryStringValue(const std::string& name, const std::wstring& value,
                              bool& failedReasonTooLarge) {
  std::string utf8;
  try {
    utf8 = WStringToUTF8(value);
  } catch (const std::range_error&) {
    // Text with no UTF-8 form could never be read back, so it is refused.
    PostLogMessage(LogSensitivity::Plain, true, L"%s: RegSetValueExW failed for %S with code %ld",
                   L"WriteRegistryStringValue", name, kErrorInvalidData);
    return false;
  }
  return WriteStringValue(name, utf8, L"%s: RegSetValueExW failed for %S with code %ld",
                          failedReasonTooLarge);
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
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(stored.data[i])) << (8 * i);
    }
    return value;
  }
  if (writeDefault) {
    WriteRegistryDwordValue(name, 0);
  }
  return 0;
}

namespace {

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
