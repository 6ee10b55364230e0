#pragma once
// Small, stateless conversions: hexadecimal, Base64, URL escaping, UTF-8 and
// wide text, the ISO-8601 time stamp and the user's language code. Bytes travel
// in std::string. Apart from the two throwing functions named below, failures
// give an empty result.
//
// Wide text is std::wstring: on Linux one wchar_t holds one Unicode code point.

#include <string>
#include <string_view>

// Two upper-case hexadecimal digits per byte, high half first.
std::string Hexlify(std::string_view bytes);

// The bytes of a hexadecimal text (either case). Throws std::invalid_argument
// "Dehexlify: odd length" or "Dehexlify: not a hex digit".
std::string Dehexlify(std::string_view text);

// Standard Base64 with "=" padding, in lines of at most 64 characters, each ended
// by a line feed alone.
std::string Base64Encode(std::string_view bytes);

// Decodes standard Base64 with or without line breaks; empty on bad input.
std::string Base64Decode(std::string_view text);

// Escapes spaces and unsafe characters as %XX, as the system's URL
// canonicalisation does; UrlDecode turns every %XX escape back into its character.
std::wstring UrlEncode(const std::wstring& text);
std::wstring UrlDecode(const std::wstring& text);

// Every byte but the unreserved ones (letters, digits, "-._~") as %XX, so that
// any text can stand as one part of a URL (a query value, a user name) and none
// of its characters can be read as a part of the URL's syntax.
std::string PercentEncodeComponent(std::string_view text);

// Throw std::range_error for text the codec cannot convert.
std::string WStringToUTF8(std::wstring_view text);
std::wstring UTF8ToWString(std::string_view text);

// Now, in UTC: "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 characters).
std::wstring GetISO8601DatetimeString();

// The ISO 639 code of the user's language (LC_ALL, LC_MESSAGES, LANG); empty
// when unknown.
std::wstring GetISO639LanguageName();
