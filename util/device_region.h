#pragma once
// A guess at the two-letter country of the computer, for the tunnel-core
// program's configuration. It weighs two weak signals: the telephone country code
// the system is configured with, looked up in the dialing-code table the program
// carries, and the language of the page. Every step logs a debug line; the answer
// may be empty.

#include <optional>
#include <string>
#include <string_view>

// The name of the embedded dialing-code table.
inline constexpr const char* kCountryDialingCodesResource = "COUNTRY_DIALING_CODES.JSON";

// From the system's telephone country code, the embedded table and the page's
// current locale. May be called from any thread.
std::wstring GetDeviceRegion();

// The decision itself. telephoneCountryCode is decimal digits or empty;
// dialingCodeTable is the table's JSON text, or none when it could not be loaded
// (it is only looked at when there is a country code); pageLocale is the page's
// locale, for example "fa".
std::wstring DecideDeviceRegion(const std::string& telephoneCountryCode,
                                std::optional<std::string_view> dialingCodeTable,
                                const std::wstring& pageLocale);
