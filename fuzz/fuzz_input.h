#pragma once
// Ways the targets read their fuzzed bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzinput {

// The text's lines without their newlines; a newline at the very end makes no
// empty last line.
inline std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A keyword of up to 32 bytes, its length chosen by the first byte, and the
// bytes after it. Nullopt for an empty input.
struct KeywordAndBytes {
  std::string keyword;
  std::string_view bytes;
};

inline std::optional<KeywordAndBytes> SplitKeyword(const uint8_t* data, size_t size) {
  if (size == 0) return std::nullopt;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t keywordSize = std::min<size_t>(data[0] % 33, rest.size());
  return KeywordAndBytes{std::string(rest.substr(0, keywordSize)), rest.substr(keywordSize)};
}

}  // namespace fuzzinput
