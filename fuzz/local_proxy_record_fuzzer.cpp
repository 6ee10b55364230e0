// Feeds fuzzed output of the local HTTP proxy program to the client's reader of
// its records (page views, HTTPS requests, bytes, unproxied hosts, debug lines),
// bucketed by session rules of the kind a handshake brings. Beyond not crashing,
// the properties: every counted view or request stands for one record marker of
// its kind in the chunk, and the byte count never goes down.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "common/http_proxy_protocol.h"
#include "fuzz/private_home.h"
#include "localproxy/local_proxy.h"
#include "servers/session_info.h"

namespace {

class FedLocalProxy : public LocalProxy {
 public:
  FedLocalProxy() : LocalProxy(nullptr, settings_) {
    SessionInfo session;
    const bool parsed = session.ParseHandshakeResponse(
        R"(Config: {"page_view_regexes": [{"regex": "https?://(www\\.)?([a-z]+)\\.com(/.*)?", "replace": "$2"},)"
        R"({"regex": "http://drop\\.test/.*", "replace": ""}],)"
        R"("https_request_regexes": [{"regex": "(.*\\.)?example\\.org", "replace": "example.org"}]})"
        "\n");
    if (!parsed) std::abort();
    UpdateSessionInfo(session);
  }
  using LocalProxy::BytesTransferred;
  using LocalProxy::HttpsRequestCounts;
  using LocalProxy::PageViewCounts;
  using LocalProxy::ParsePolipoOutput;

 private:
  SystemProxySettings settings_;
};

int Occurrences(std::string_view text, std::string_view marker) {
  int count = 0;
  for (size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) ++count;
  return count;
}

int Total(const std::map<std::string, int>& counts) {
  int total = 0;
  for (const auto& [bucket, count] : counts) total += count;
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  UsePrivateHome("local_proxy_record_fuzzer");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view chunk(reinterpret_cast<const char*>(data), size);
  FedLocalProxy proxy;
  proxy.ParsePolipoOutput(chunk);
  const std::string_view beforeNul = chunk.substr(0, chunk.find('\0'));
  if (Total(proxy.PageViewCounts()) > Occurrences(beforeNul, httpproxyprotocol::kPageViewHttpMarker))
    std::abort();
  if (Total(proxy.HttpsRequestCounts()) > Occurrences(beforeNul, httpproxyprotocol::kPageViewHttpsMarker))
    std::abort();
  const unsigned long long bytes = proxy.BytesTransferred();
  proxy.ParsePolipoOutput(chunk);
  if (proxy.BytesTransferred() < bytes) std::abort();
  return 0;
}
