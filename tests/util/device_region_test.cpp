/*
 * Checks how a device's region is worked out from two hints, the telephone code of the system
 * locale and the language of the page. DecideDeviceRegion is tested with both hints and the
 * country table passed in, first with the real table and then with unusable ones. The locale tests
 * then compile small locales and select them through environment variables, which feeds
 * TelephoneCountryCode and finally GetDeviceRegion as a whole.
 */
#include "util/device_region.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "encoding/json_text.h"
#include "platform/system_info.h"
#include "tests/support/child_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_paths.h"
#include "util/resources.h"
#include "util/string_table.h"

// glibc's newlocale keeps the copy it makes of LOCPATH, which only these tests
// set; the leak is the C library's, not the client's.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace {

namespace fs = std::filesystem;

// Returns a value, so it cannot use a fatal assertion; if the resource is missing, the test fails
// and goes on with an empty view.
std::string_view Table() {
  std::string_view bytes;
  EXPECT_TRUE(GetResourceBytes(kCountryDialingCodesResource, bytes));
  return bytes;
}

// The page language is set by adding one table entry whose locale field names it; the key and the
// text do not matter here. The locale is pasted into the JSON unescaped, so pass plain codes only.
void SetPageLocale(const std::string& locale) {
  AddStringTableEntry(R"({"locale":")" + locale + R"(","key":"appbackend#test","string":"x"})");
}

TEST(CountryDialingCodesTest, TableHoldsTheCountriesAndTheirCodes) {
  Json::Value table;
  ASSERT_TRUE(ParseJsonLenient(Table(), table));
  ASSERT_TRUE(table.isArray());
  EXPECT_EQ(table.size(), 237u);

  std::map<int, std::vector<std::string>> byCode;
  int nulls = 0;
  for (const Json::Value& entry : table) {
    const std::string code = entry["country_code"].asString();
    const std::string code3 = entry["country_code_3"].asString();
    EXPECT_TRUE(code.size() == 2 && std::isupper(code[0]) && std::isupper(code[1])) << code;
    EXPECT_TRUE(code3.size() == 3 &&
                code3.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos)
        << code3;
    EXPECT_FALSE(entry["display"].asString().empty()) << code;
    // A null code means the entry has none, which is not the same as 0, a number that four entries
    // share. 237 entries less 22 nulls leaves 215 with a code.
    if (entry["dialing_code"].isNull()) {
      ++nulls;
    } else {
      ASSERT_TRUE(entry["dialing_code"].isIntegral()) << code;
      // Appending keeps the table's order, and that order counts: when the page cannot choose, the
      // first country wins, so 44 gives IM and not GB.
      byCode[entry["dialing_code"].asInt()].push_back(code);
    }
  }
  EXPECT_EQ(nulls, 22);
  // Shared codes, in table order; every other code belongs to one entry.
  const std::map<int, std::vector<std::string>> shared = {
      {0, {"BV", "TF", "HM", "UM"}},
      {1, {"CA", "PR", "US"}},
      {7, {"KZ", "RU"}},
      {39, {"VA", "IT"}},
      {44, {"IM", "GB"}},
      {61, {"AU", "CX"}},
      {381, {"XK", "RS"}},
      {672, {"AQ", "NF"}},
      {970, {"PS", "PS"}},
  };
  for (const auto& [code, countries] : byCode) {
    auto found = shared.find(code);
    if (found != shared.end()) {
      EXPECT_EQ(countries, found->second) << code;
    } else {
      // A new entry with a code already in use fails here until it is added to the shared list
      // above.
      EXPECT_EQ(countries.size(), 1u) << code;
    }
  }
}

struct RegionCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string countryCode;
  std::wstring pageLocale;
  std::wstring expected;
  std::wstring logLine;  // the deciding debug line
};

class DeviceRegionTest : public ::testing::TestWithParam<RegionCase> {};

// Different paths can give the same region, so the debug line is checked as well as the result: IR
// comes from the code in one case and from the page in another.
TEST_P(DeviceRegionTest, WeighsTheDialingCodeAgainstThePageLanguage) {
  const RegionCase& c = GetParam();
  // Created before the call so that it is there to capture the line.
  const tovtest::LogLines log;
  EXPECT_EQ(DecideDeviceRegion(c.countryCode, Table(), c.pageLocale), c.expected);
  EXPECT_EQ(log.Count(c.logLine), 1);
}

// If the page's country is among those of the code, it wins: 7 with ru gives RU. Otherwise the
// first in the table is taken: 7 with tr gives KZ. Code 1 is the exception, as its first country
// is never assumed: fa gives IR and de gives nothing. A code that matches no entry is tried
// without its last digit, so 981 becomes 98 and gives IR. With no usable code the page decides
// alone.
INSTANTIATE_TEST_SUITE_P(
    DeviceRegion, DeviceRegionTest,
    ::testing::Values(
        RegionCase{"IsleOfManBeforeTheUnitedKingdom", "44", L"en", L"IM",
                   L"DEBUG: GetDeviceRegion:1292: using first dialingCodeCountries: IM"},
        RegionCase{"SharedNorthAmericanCodeDefersToThePage", "1", L"fa", L"IR",
                   L"DEBUG: GetDeviceRegion:1299: using uiLocaleCountry: IR"},
        RegionCase{"SharedNorthAmericanCodeWithoutPageCountry", "1", L"de", L"",
                   L"DEBUG: GetDeviceRegion:1304: uiLocaleCountry and dialingCodeCountries are empty"},
        RegionCase{"PageCountryConfirmsTheCode", "98", L"fa", L"IR",
                   L"DEBUG: GetDeviceRegion:1286: uiLocaleCountry found in dialingCodeCountries: IR"},
        RegionCase{"NoCodeUsesThePage", "", L"zh", L"CN",
                   L"DEBUG: GetDeviceRegion:1233: GetCountryDialingCode failed"},
        RegionCase{"PageChoosesAmongSharedCode", "7", L"ru", L"RU",
                   L"DEBUG: GetDeviceRegion:1286: uiLocaleCountry found in dialingCodeCountries: RU"},
        RegionCase{"FirstOfSharedCodeInTableOrder", "7", L"tr", L"KZ",
                   L"DEBUG: GetDeviceRegion:1292: using first dialingCodeCountries: KZ"},
        RegionCase{"OneDigitTooManyUsesTheShortCode", "981", L"de", L"IR",
                   L"DEBUG: GetDeviceRegion:1292: using first dialingCodeCountries: IR"},
        RegionCase{"LanguageInUpperCase", "98", L"FA", L"IR",
                   L"DEBUG: GetDeviceRegion:1286: uiLocaleCountry found in dialingCodeCountries: IR"},
        RegionCase{"LocaleWithRegionIsNoLanguageOfTheTable", "", L"en_US", L"",
                   L"DEBUG: GetDeviceRegion:1304: uiLocaleCountry and dialingCodeCountries are empty"},
        RegionCase{"CodeOfNoEntry", "999", L"vi", L"VN",
                   L"DEBUG: GetDeviceRegion:1299: using uiLocaleCountry: VN"}),
    [](const ::testing::TestParamInfo<RegionCase>& info) { return std::string(info.param.name); });

// In every case the table offers no country for 44, so SA can only come from the page language ar.
TEST(DeviceRegionTableTest, UnusableTableLeavesThePage) {
  struct Case {
    const char* name;
    // No value stands for a resource that could not be loaded, which is logged differently from
    // one that loaded but could not be used.
    std::optional<std::string_view> table;
    std::wstring logLine;
  };
  // In the last case the list itself is valid, but its entries are a bare number, a code of the
  // wrong type and a code without a country. They must be passed over without an exception, and no
  // particular log line is expected.
  const std::vector<Case> cases = {
      {"missing", std::nullopt,
       L"DEBUG: GetDeviceRegion:1228: Failed to load country dialing codes JSON resource"},
      {"not JSON", std::string_view("[{"),
       L"DEBUG: GetDeviceRegion:1223: Failed to parse country dialing codes JSON"},
      {"not a list", std::string_view(R"({"dialing_code":44})"),
       L"DEBUG: GetDeviceRegion:1223: Failed to parse country dialing codes JSON"},
      {"odd entries",
       std::string_view(R"([1, {"dialing_code":{}, "country_code":"GB"}, {"dialing_code":44}])"), L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tovtest::LogLines log;
    EXPECT_EQ(DecideDeviceRegion("44", c.table, L"ar"), L"SA");
    if (!c.logLine.empty()) {
      EXPECT_EQ(log.Count(c.logLine), 1);
    }
  }
}

// Sets an environment variable for the life of the object, then puts it back.
class ScopedVariable {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the callers pass
  // literals.
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied before Set, because setenv may invalidate what getenv returned. A
    // variable that was not set leaves saved_ empty and is unset again at the end, not set to an
    // empty string.
    if (const char* old = getenv(name)) saved_ = old;
    Set(value);
  }
  ~ScopedVariable() { Set(saved_); }
  // A copy would restore the variable a second time, perhaps after someone else had set it.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> saved_;
};

// Locales made for the test with the system's locale compiler, each defining
// only its telephone prefix, in a folder that LOCPATH points at.
class SystemLocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so a system without the locale compiler reports
    // a skip and not a failure.
    if (!fs::exists(TOV_LOCALEDEF)) GTEST_SKIP() << "no localedef";
    for (const char* prefix : {"44", "98", "7"}) MakeLocale(prefix);
  }

  void MakeLocale(const std::string& prefix) {
    const fs::path source = folder_ / ("tel" + prefix);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the compiler reads it.
    std::ofstream(source) << "LC_TELEPHONE\ntel_int_fmt \"+%c %a %l\"\nint_prefix \"" << prefix
                          << "\"\nint_select \"00\"\nEND LC_TELEPHONE\n";
    int exitCode = -1;
    // Exit code 1 only warns about the categories left undefined.
    tovtest::RunToCompletion(
        {TOV_LOCALEDEF, "-c", "-i", source.string(), "-f", "UTF-8", (folder_ / LocaleName(prefix)).string()},
        &exitCode);
    // The exit code cannot decide, since warnings already make it nonzero. What counts is the
    // compiled category file; the code is only printed to help.
    ASSERT_TRUE(fs::exists(folder_ / LocaleName(prefix) / "LC_TELEPHONE")) << "exit code " << exitCode;
  }

  // The C library looks in LOCPATH for a folder named after the locale, so the folder made and the
  // name put in the environment must both come from here. Prefix 44 gives xx_T44.UTF-8.
  static std::string LocaleName(const std::string& prefix) { return "xx_T" + prefix + ".UTF-8"; }

  fs::path folder_ = tovtest::SandboxRoot();
  // These four start each test from a known environment: LOCPATH points at the sandbox and the
  // variables that choose a locale are unset, so the settings of the machine cannot leak in. They
  // are put back when the fixture is destroyed.
  ScopedVariable locpath_{"LOCPATH", tovtest::SandboxRoot().string()};
  ScopedVariable all_{"LC_ALL", std::nullopt};
  ScopedVariable telephone_{"LC_TELEPHONE", std::nullopt};
  ScopedVariable lang_{"LANG", std::nullopt};
};

TEST_F(SystemLocaleTest, TelephoneCodeComesFromTheUsersLocale) {
  struct Case {
    const char* name;
    std::optional<std::string> all, telephone, lang;
    std::string expected;
  };
  // The order is LC_ALL, then LC_TELEPHONE, then LANG, and each mix uses different prefixes so the
  // result names the variable that won. The C locale and one that cannot be loaded both give an
  // empty code, not an error.
  const std::vector<Case> cases = {
      {"LANG", std::nullopt, std::nullopt, LocaleName("44"), "44"},
      {"LC_TELEPHONE over LANG", std::nullopt, LocaleName("98"), LocaleName("44"), "98"},
      {"LC_ALL over LC_TELEPHONE", LocaleName("7"), LocaleName("98"), std::nullopt, "7"},
      {"C locale", std::nullopt, std::nullopt, "C", ""},
      {"locale that is not installed", std::nullopt, std::nullopt, "yy_NOWHERE.UTF-8", ""},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These nest inside the fixture's own variables and are undone after each case, so no case
    // sees the settings of the one before.
    const ScopedVariable all("LC_ALL", c.all);
    const ScopedVariable telephone("LC_TELEPHONE", c.telephone);
    const ScopedVariable lang("LANG", c.lang);
    EXPECT_EQ(platform::TelephoneCountryCode(), c.expected);
  }
}

// Runs the whole path with nothing passed in: the code from LANG, the language from the string
// table and the built-in country table.
TEST_F(SystemLocaleTest, RegionJoinsTheSystemCodeAndThePageLanguage) {
  struct Case {
    std::optional<std::string> lang;
    std::string pageLocale;
    std::wstring expected;
  };
  const std::vector<Case> cases = {
      {LocaleName("44"), "en", L"IM"},
      {LocaleName("98"), "fa", L"IR"},
      {LocaleName("7"), "ru", L"RU"},
      {"C", "zh", L"CN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pageLocale);
    // LANG is enough, because the fixture has unset the two variables that would override it.
    const ScopedVariable lang("LANG", c.lang);
    // Nothing takes the entry back, so each case sets its own language before asking. In the last
    // one the C locale has no code, and zh alone gives CN.
    SetPageLocale(c.pageLocale);
    EXPECT_EQ(GetDeviceRegion(), c.expected);
  }
}

}  // namespace
