/*
 * Exercises the functions that read and write text and numbers under the settings key. Plant and
 * Stored reach the same key through the platform layer, so a test can put in values the writers
 * would not produce and see the type and bytes that were really stored. The tests need a store
 * without leftovers: "Wide" is written by one test and expected to be missing at the start of
 * another.
 */
#include "config/registry_functions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/config/raw_values.h"

namespace {

using configtest::DwordValue;
using configtest::Plant;
using configtest::Stored;
using configtest::TextValue;
using platform::RegistryType;
using platform::RegistryValue;

TEST(RegistryFunctions, NarrowTextRoundTripsAsUtf8) {
  for (const std::string& text :
       {std::string(), std::string("plain"), std::string("caf\xC3\xA9 \xF0\x9F\x98\x80"),
        std::string("line\nbreak and \"quotes\"")}) {
    bool tooLarge = false;
    ASSERT_TRUE(WriteRegistryStringValue("Text", text, tooLarge));
    EXPECT_FALSE(tooLarge);
    // The marker shows that the reader really assigns its output, which matters for the empty
    // text: it must read back as "" with success, not as a missing value.
    std::string read = "unchanged";
    ASSERT_TRUE(ReadRegistryStringValue("Text", read));
    EXPECT_EQ(read, text);
    EXPECT_EQ(Stored("Text")->data, text);
  }
}

TEST(RegistryFunctions, WideTextIsStoredAsUtf8AndReadBack) {
  // The ten stored bytes are three for "caf", two for the accented letter, one for the space and
  // four for the emoji.
  const std::wstring text = L"caf\u00E9 \U0001F600";
  bool tooLarge = false;
  ASSERT_TRUE(WriteRegistryStringValue("Wide", text, tooLarge));
  EXPECT_EQ(Stored("Wide")->type, RegistryType::String);
  EXPECT_EQ(Stored("Wide")->data, "caf\xC3\xA9 \xF0\x9F\x98\x80");
  std::wstring wide;
  ASSERT_TRUE(ReadRegistryStringValue("Wide", wide));
  EXPECT_EQ(wide, text);
  // Both overloads read the one stored form; only the type of the output decides whether it is
  // decoded.
  std::string narrow;
  ASSERT_TRUE(ReadRegistryStringValue("Wide", narrow));
  EXPECT_EQ(narrow, "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(RegistryFunctions, DwordRoundTrips) {
  // 65536 would become 0 if cut to sixteen bits, and 0xFFFFFFFF uses the full width. The reader
  // also gives 0 for a missing value, so the stored type is checked as well.
  for (std::uint32_t number : {0u, 1u, 65536u, 0xFFFFFFFFu}) {
    ASSERT_TRUE(WriteRegistryDwordValue("Number", number));
    EXPECT_EQ(Stored("Number")->type, RegistryType::Dword);
    EXPECT_EQ(ReadRegistryDwordValue("Number"), number);
  }
}

// What each reader makes of a value that is missing or not of its kind.
TEST(RegistryFunctions, ValuesOfAnotherKindReadAsFailureOrDefault) {
  // In a row, an empty stored means that the value is deleted first, and an empty text means that
  // the string reader must fail.
  struct Case {
    const char* what;
    std::optional<RegistryValue> stored;
    std::uint32_t dword;
    std::optional<std::string> text;
  };
  // A number must be exactly four bytes long: the two-byte row would give 7 if short data were
  // filled up, but 0 is expected. Lengths are passed to std::string because the data contains null
  // bytes.
  const Case cases[] = {
      {"missing", std::nullopt, 0, std::nullopt},
      {"dword", DwordValue(7), 7, std::nullopt},
      {"text", TextValue("7"), 0, "7"},
      {"two-byte dword", RegistryValue{RegistryType::Dword, std::string("\x07\x00", 2)}, 0, std::nullopt},
      {"eight-byte dword", RegistryValue{RegistryType::Dword, std::string(8, '\x01')}, 0, std::nullopt},
      {"multi-string", RegistryValue{RegistryType::MultiString, std::string("a\0\0", 3)}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stored) {
      Plant("Value", *c.stored);
    } else {
      // The result is ignored, as the value may not exist, which is the case this row wants.
      platform::RegistryDeleteValue(platform::Hive::CurrentUser, kRegistrySettingsKey, "Value");
    }
    EXPECT_EQ(ReadRegistryDwordValue("Value"), c.dword);
    std::string text = "unchanged";
    EXPECT_EQ(ReadRegistryStringValue("Value", text), c.text.has_value());
    // On failure the reader must leave the caller's text as it was.
    EXPECT_EQ(text, c.text.value_or("unchanged"));
    EXPECT_EQ(ReadRegistryStringSetting("Value", "default"), c.text.value_or("default"));
    EXPECT_EQ(ReadRegistryStringSetting("Value", std::wstring(L"default")), c.text ? L"7" : L"default");
  }
}

TEST(RegistryFunctions, WideReaderRefusesTextThatIsNotUtf8) {
  // The bytes 0xFF and 0xFE occur in no valid UTF-8 text, so the conversion to wide characters has
  // to fail.
  Plant("Broken", TextValue("\xFF\xFE"));
  std::wstring wide = L"unchanged";
  EXPECT_FALSE(ReadRegistryStringValue("Broken", wide));
  EXPECT_EQ(wide, L"unchanged");
  EXPECT_EQ(ReadRegistryStringSetting("Broken", std::wstring(L"default")), L"default");
}

TEST(RegistryFunctions, DwordReaderWritesZeroOnlyWhenAskedAndNotAlreadyValid) {
  EXPECT_EQ(ReadRegistryDwordValue("Missing"), 0u);
  EXPECT_FALSE(Stored("Missing"));

  // The second argument asks for the zero to be stored when no valid number is there.
  EXPECT_EQ(ReadRegistryDwordValue("Missing", true), 0u);
  ASSERT_TRUE(Stored("Missing"));
  EXPECT_EQ(Stored("Missing")->data, DwordValue(0).data);

  // The text "1" is not converted: the result is 0, and the text is replaced by a number.
  Plant("Text", TextValue("1"));
  EXPECT_EQ(ReadRegistryDwordValue("Text", true), 0u);
  EXPECT_EQ(Stored("Text")->type, RegistryType::Dword);

  Plant("Set", DwordValue(3));
  EXPECT_EQ(ReadRegistryDwordValue("Set", true), 3u);
  EXPECT_EQ(Stored("Set")->data, DwordValue(3).data);
}

TEST(RegistryFunctions, StringSettingWritesItsDefaultBackOnlyWhenAsked) {
  // The order matters: the first call must leave the store untouched, or the later check could not
  // tell which call wrote the default.
  EXPECT_EQ(ReadRegistryStringSetting("Narrow", "fallback"), "fallback");
  EXPECT_FALSE(Stored("Narrow"));
  EXPECT_EQ(ReadRegistryStringSetting("Narrow", "fallback", true), "fallback");
  EXPECT_EQ(Stored("Narrow")->data, "fallback");

  EXPECT_EQ(ReadRegistryStringSetting("Wide", std::wstring(L"\u00E9"), true), L"\u00E9");
  EXPECT_EQ(Stored("Wide")->data, "\xC3\xA9");
}

TEST(RegistryFunctions, TooLargeTextSetsTheFlag) {
  // The limit is inclusive: sixteen bytes are stored, seventeen are refused. The variable stays
  // set for the rest of the process.
  ASSERT_EQ(setenv("TOVRANE3_REGISTRY_VALUE_LIMIT", "16", 1), 0);
  bool tooLarge = false;
  EXPECT_TRUE(WriteRegistryStringValue("Small", std::string(16, 'a'), tooLarge));
  EXPECT_FALSE(tooLarge);
  EXPECT_FALSE(WriteRegistryStringValue("Large", std::string(17, 'a'), tooLarge));
  EXPECT_TRUE(tooLarge);
  EXPECT_FALSE(Stored("Large"));

  // A separate flag, because the first one is already true and could not show that the wide
  // overload sets it.
  bool wideTooLarge = false;
  // The cap counts stored bytes: eight of these characters are sixteen bytes of
  // UTF-8, nine are eighteen.
  EXPECT_TRUE(WriteRegistryStringValue("Wide", std::wstring(8, L'\u00E9'), wideTooLarge));
  EXPECT_FALSE(WriteRegistryStringValue("Wide", std::wstring(9, L'\u00E9'), wideTooLarge));
  EXPECT_TRUE(wideTooLarge);
}

}  // namespace
