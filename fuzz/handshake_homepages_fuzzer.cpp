// Reads fuzzed text as a handshake answer, as the home pages array of one, and
// as the lines of one home page each (so that mutations reach the URLs soon);
// takes the home pages from the answer as the tunnel-core does, and passes them
// to the client as the program does: each one new to it as a notice of its
// writer, read by the client's reader of its output. The properties: no home
// page is empty, each notice is one line, and the client ends up with exactly
// the home pages that are UTF-8, in the answer's order, each once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/notice_reader.h"
#include "fuzz/private_home.h"
#include "helpers/tunnel-core/handshake.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace {

// What the client should hold after the program announced the home pages.
std::vector<std::wstring> Expected(const std::vector<std::string>& homepages) {
  std::vector<std::wstring> expected;
  for (const std::string& url : homepages) {
    try {
      const std::wstring text = UTF8ToWString(url);
      if (std::find(expected.begin(), expected.end(), text) == expected.end()) expected.push_back(text);
    } catch (const std::range_error&) {
      // Not text: the client refuses it.
    }
  }
  return expected;
}

void CheckAnswer(const std::string& body) {
  const std::vector<std::string> homepages = tunnelcore::ParseHandshakeAnswer(body).homepages;
  WrittenNotices written;
  std::set<std::string> announced;
  for (const std::string& url : homepages) {
    if (url.empty()) std::abort();
    if (!announced.insert(url).second) continue;
    Json::Value notice;
    notice["url"] = url;
    written.Writer().Notice("Homepage", notice);
  }
  const std::string text = written.Text();
  if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) != announced.size() ||
      text.find('\0') != std::string::npos) {
    std::abort();
  }
  NoticeReader reader;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    reader.HandleCoreProcessOutputLine(text.substr(start, end - start));
    start = end + 1;
  }
  if (reader.Homepages() != Expected(homepages)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Each transport opens its server list's named lock.
  UsePrivateHome("handshake_homepages_fuzzer");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckAnswer(input);
  CheckAnswer(R"(Config: {"homepages":)" + input + "}");
  // An answer brings a few home pages, and each one the client takes is
  // compared with all before it: a few dozen keep each input quick.
  constexpr Json::ArrayIndex kMostHomepages = 32;
  Json::Value config;
  Json::Value& homepages = config["homepages"] = Json::Value(Json::arrayValue);
  for (size_t start = 0; start <= input.size() && homepages.size() < kMostHomepages;) {
    const size_t end = std::min(input.find('\n', start), input.size());
    homepages.append(input.substr(start, end - start));
    start = end + 1;
  }
  CheckAnswer("Config: " + WriteCompactJson(config));
  return 0;
}
