#pragma once
// The escaping a careful writer of URLs uses, for targets that build URLs from
// fuzzed bytes.

#include <cctype>
#include <string>
#include <string_view>

// Every byte but the unreserved ones (letters, digits, "-._~") as %XX, so that
// any text can stand in any part of a URL.
inline std::string PercentEscaped(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 15];
    }
  }
  return escaped;
}
