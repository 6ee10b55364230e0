#include "util/device_region.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

#include <json/value.h>

#include "diagnostics/log.h"
#include "platform/system_info.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"
#include "util/resources.h"
#include "util/string_table.h"

namespace {

constexpr const wchar_t* kContext = L"GetDeviceRegion";

void LogStep(const wchar_t* format, int line) {
  PostLogMessage(LogSensitivity::Plain, true, format, kContext, line);
}

void LogStep(const wchar_t* format, int line, const std::wstring& country) {
  PostLogMessage(LogSensitivity::Plain, true, format, kContext, line, country);
}

// A member as text: a number becomes its decimal digits, anything else but a
// string (null, missing) the empty text.
std::string MemberText(const Json::Value& member) {
  if (member.isIntegral() || member.isString()) return member.asString();
  return {};
}

// The table is read as data: a country code that is not UTF-8 counts as none.
std::wstring WideCountry(const std::string& country) {
  try {
    return UTF8ToWString(country);
  } catch (const std::range_error&) {
    return {};
  }
}

// The countries whose dialing code is the given one, in table order; failing
// that, those whose code is the given one without its last digit.
std::vector<std::wstring> DialingCodeCountries(const std::string& countryCode, std::string_view table) {
  Json::Value entries;
  if (!ParseJsonLenient(table, entries) || !entries.isArray()) {
    LogStep(L"%s:%d: Failed to parse country dialing codes JSON", 1223);
    return {};
  }
  const std::string shortCode = countryCode.substr(0, countryCode.size() - 1);
  std::vector<std::wstring> matches;
  std::vector<std::wstring> shortMatches;
  for (const Json::Value& entry : entries) {
    if (!entry.isObject()) continue;
    const std::string dialingCode = MemberText(entry["dialing_code"]);
    const std::wstring country = WideCountry(MemberText(entry["country_code"]));
    if (dialingCode.empty() || country.empty()) continue;
    if (dialingCode == countryCode) matches.push_back(country);
    if (dialingCode == shortCode) shortMatches.push_back(country);
  }
  return matches.empty() ? shortMatches : matches;
}

// The country of the page's language; a locale with a region part is not one of
// the languages.
std::wstring PageCountry(const std::wstring& pageLocale) {
  static const std::map<std::wstring, std::wstring> kLanguageCountries = {
      {L"AR", L"SA"}, {L"EN", L"US"}, {L"FA", L"IR"}, {L"RU", L"RU"},
      {L"TK", L"TM"}, {L"TR", L"TR"}, {L"VI", L"VN"}, {L"ZH", L"CN"},
  };
  std::wstring language = pageLocale;
  for (wchar_t& c : language) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  auto found = kLanguageCountries.find(language);
  return found == kLanguageCountries.end() ? std::wstring() : found->second;
}

bool Contains(const std::vector<std::wstring>& countries, const std::wstring& country) {
  return std::find(countries.begin(), countries.end(), country) != countries.end();
}

}  // namespace

std::wstring DecideDeviceRegion(const std::string& telephoneCountryCode,
                                std::optional<std::string_view> dialingCodeTable,
                                const std::wstring& pageLocale) {
  std::vector<std::wstring> countries;
  if (telephoneCountryCode.empty()) {
    LogStep(L"%s:%d: GetCountryDialingCode failed", 1233);
  } else if (!dialingCodeTable) {
    LogStep(L"%s:%d: Failed to load country dialing codes JSON resource", 1228);
  } else {
    countries = DialingCodeCountries(telephoneCountryCode, *dialingCodeTable);
  }

  const std::wstring pageCountry = PageCountry(pageLocale);
  // The United States share their code with many places, so it says little.
  if (countries.empty() || Contains(countries, L"US")) {
    if (!pageCountry.empty()) {
      LogStep(L"%s:%d: using uiLocaleCountry: %s", 1299, pageCountry);
      return pageCountry;
    }
    LogStep(L"%s:%d: uiLocaleCountry and dialingCodeCountries are empty", 1304);
    return {};
  }
  if (!pageCountry.empty() && Contains(countries, pageCountry)) {
    LogStep(L"%s:%d: uiLocaleCountry found in dialingCodeCountries: %s", 1286, pageCountry);
    return pageCountry;
  }
  LogStep(L"%s:%d: using first dialingCodeCountries: %s", 1292, countries.front());
  return countries.front();
}

std::wstring GetDeviceRegion() {
  const std::string countryCode = platform::TelephoneCountryCode();
  std::optional<std::string_view> table;
  std::string_view bytes;
  if (!countryCode.empty() && GetResourceBytes(kCountryDialingCodesResource, bytes)) table = bytes;
  return DecideDeviceRegion(countryCode, table, GetStringTableLocale());
}
