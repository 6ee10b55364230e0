// Feeds fuzzed page text to the native side's reader of the page's string
// table entries (the payload of "tov:stringtable?"), as the page sends it:
// percent-escaped, decoded, then read as JSON. Beyond not crashing, the
// property: an entry made by a JSON writer from the input's halves as key and
// text, both non-empty UTF-8 (as the page's are), is always found again as given.

#include <json/value.h>
#include <json/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "encoding/encoding.h"
#include "util/string_table.h"

namespace {

std::wstring Widened(const std::string& text) {
  try {
    return UTF8ToWString(text);
  } catch (const std::range_error&) {
    return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  AddStringTableEntry(input);
  const std::wstring wide = Widened(input);
  if (!wide.empty()) AddStringTableEntry(WStringToUTF8(UrlDecode(wide)));

  const std::string key = "fuzz#" + input.substr(0, size / 2);
  const std::string text = input.substr(size / 2);
  const std::wstring wideText = Widened(text);
  if (wideText.empty() || Widened(key).empty()) return 0;
  Json::Value entry;
  entry["locale"] = "xx";
  entry["key"] = key;
  entry["string"] = text;
  AddStringTableEntry(Json::writeString(Json::StreamWriterBuilder(), entry));
  std::wstring found;
  if (!GetLocalizedString(key, found) || found != wideText) std::abort();
  return 0;
}
