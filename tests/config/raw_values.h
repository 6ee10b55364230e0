#pragma once
// Direct access to the settings key of the store, beneath the functions under test,
// to plant values of any type and to look at what was really stored.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "config/registry_functions.h"
#include "platform/registry.h"

namespace configtest {

inline platform::RegistryValue DwordValue(std::uint32_t number) {
  std::string bytes(4, '\0');
  for (size_t i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  }
  return {platform::RegistryType::Dword, bytes};
}

inline platform::RegistryValue TextValue(const std::string& text) {
  return {platform::RegistryType::String, text};
}

inline void Plant(const std::string& name, const platform::RegistryValue& value) {
  ASSERT_EQ(platform::RegistrySetValue(platform::Hive::CurrentUser, kRegistrySettingsKey, name, value),
            platform::ERROR_SUCCESS);
}

inline std::optional<platform::RegistryValue> Stored(const std::string& name) {
  platform::RegistryValue value;
  if (platform::RegistryQueryValue(platform::Hive::CurrentUser, kRegistrySettingsKey, name, &value) !=
      platform::ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

}  // namespace configtest
