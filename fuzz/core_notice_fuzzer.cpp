// Feeds fuzzed output of the tunnel-core program to the client's reader: each of
// its lines as the pipe would bring them, then, of the notice type that the first
// byte chooses (so that mutations reach every type the client acts on soon), a
// notice with the rest as its data, and one as the program's notice writer makes
// it with the rest as the text and number of every member the client reads.
// Beyond not crashing, the properties: only a notice that a local proxy port is
// taken ends the attempt, and a well-formed one always does; a line changes the
// home pages only by adding, once, the URL of a home page notice, and a
// well-formed one with a UTF-8 URL is always added.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/notice_reader.h"
#include "fuzz/private_home.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace {

constexpr const char* kTypes[] = {"Tunnels",
                                  "ClientUpgradeDownloaded",
                                  "Homepage",
                                  "ListeningSocksProxyPort",
                                  "ListeningHttpProxyPort",
                                  "SocksProxyPortInUse",
                                  "HttpProxyPortInUse",
                                  "Untunneled",
                                  "SplitTunnelRegion",
                                  "UpstreamProxyError",
                                  "AvailableEgressRegions",
                                  "Info"};

struct Notice {
  Json::Value object;
  std::string type;  // empty unless the notice names its type as text
  const Json::Value& Data() const { return object["data"]; }
};

// The line as the client reads JSON; none unless it is an object.
std::optional<Notice> NoticeOf(const std::string& line) {
  Json::Value object;
  if (!ParseJsonLenient(line, object) || !object.isObject()) return std::nullopt;
  const Json::Value& type = std::as_const(object)["noticeType"];
  return Notice{object, type.isString() ? type.asString() : std::string()};
}

bool IsPortTaken(const std::optional<Notice>& notice) {
  return notice && (notice->type == "SocksProxyPortInUse" || notice->type == "HttpProxyPortInUse");
}

bool IsWellFormedPortTaken(const std::optional<Notice>& notice) {
  return IsPortTaken(notice) && notice->Data().isObject() && notice->Data()["port"].isInt();
}

std::optional<std::wstring> TextOf(const std::string& utf8) {
  try {
    return UTF8ToWString(utf8);
  } catch (const std::range_error&) {
    return std::nullopt;
  }
}

// The URL a home page notice gives however its data is made, as far as it can
// be read as text at all.
std::optional<std::wstring> AnyHomepageOf(const std::optional<Notice>& notice) {
  if (!notice || notice->type != "Homepage") return std::nullopt;
  try {
    return TextOf(notice->Data()["url"].asString());
  } catch (const Json::LogicError&) {
    return std::nullopt;
  }
}

std::optional<std::wstring> WellFormedHomepageOf(const std::optional<Notice>& notice) {
  if (!notice || notice->type != "Homepage" || !notice->Data().isObject() ||
      !notice->Data()["url"].isString()) {
    return std::nullopt;
  }
  return TextOf(notice->Data()["url"].asString());
}

bool Contains(const std::vector<std::wstring>& list, const std::wstring& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void CheckLine(NoticeReader& reader, const std::string& line) {
  const std::optional<Notice> notice = NoticeOf(line);
  const std::vector<std::wstring> before = reader.Homepages();
  bool ended = false;
  try {
    reader.HandleCoreProcessOutputLine(line);
  } catch (const ITransport::TransportFailed& failed) {
    if (failed.TryNextServer() || !IsPortTaken(notice)) std::abort();
    ended = true;
  }
  if (IsWellFormedPortTaken(notice) && !ended) std::abort();
  const std::vector<std::wstring> after = reader.Homepages();
  if (after == before) {
    const std::optional<std::wstring> url = WellFormedHomepageOf(notice);
    if (url && !Contains(before, *url)) std::abort();
    return;
  }
  const std::optional<std::wstring> url = AnyHomepageOf(notice);
  if (!url || Contains(before, *url) || after.size() != before.size() + 1 ||
      !std::equal(before.begin(), before.end(), after.begin()) || after.back() != *url) {
    std::abort();
  }
}

// The one line the program's writer makes of the notice, without its line feed.
std::string WrittenLine(const std::string& type, const std::string& text) {
  Json::Value data(Json::objectValue);
  for (const char* member : {"url", "address", "region", "message", "filename"}) data[member] = text;
  data["regions"].append(text);
  const auto byte = [&text](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  const int number = byte(0) << 8 | byte(1);
  data["port"] = number;
  data["count"] = number % 3;
  WrittenNotices written;
  written.Writer().Notice(type, data);
  const std::string line = written.Text();
  if (line.empty() || line.find('\n') != line.size() - 1) std::abort();
  return line.substr(0, line.size() - 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Each transport opens its server list's named lock.
  UsePrivateHome("core_notice_fuzzer");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader keeps what the pipe brings up to a NUL byte, and acts on each line.
  std::string output(reinterpret_cast<const char*>(data), size);
  output.resize(std::min(output.find('\0'), output.size()));
  NoticeReader reader;
  for (size_t start = 0; start <= output.size();) {
    const size_t end = std::min(output.find('\n', start), output.size());
    CheckLine(reader, output.substr(start, end - start));
    start = end + 1;
  }
  if (size == 0) return 0;
  const std::string type = kTypes[data[0] % std::size(kTypes)];
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckLine(reader, R"({"noticeType":")" + type + R"(","data":)" + rest + "}");
  CheckLine(reader, WrittenLine(type, rest));
  return 0;
}
