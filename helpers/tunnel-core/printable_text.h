#pragma once
// Text from elsewhere (a server's error, a proxy's status line) made safe to put
// in a notice: printable ASCII only, every other byte as "?", at most 300
// characters, so that one line can never turn into two or into invalid UTF-8.

#include <string>
#include <string_view>

namespace tunnelcore {

inline std::string PrintableText(std::string_view text) {
  std::string printable;
  for (const char c : text.substr(0, 300)) printable += (c >= 0x20 && c < 0x7F) ? c : '?';
  return printable;
}

inline std::string PrintableText(const char* text) {
  return text == nullptr ? std::string() : PrintableText(std::string_view(text));
}

}  // namespace tunnelcore
