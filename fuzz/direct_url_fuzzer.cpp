// Reads fuzzed text as a request target of the URL proxy, as it stands and as
// the URL a client escapes after "/direct/". The properties: what is fetched is
// an http or https URL with something after the scheme and no byte that could
// end or split it on the way; and every such URL, escaped, is fetched exactly
// as it was, while no other text is fetched at all.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "encoding/encoding.h"
#include "helpers/tunnel-core/url_proxy.h"

namespace {

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char p, char t) { return p == std::tolower(static_cast<unsigned char>(t)); });
}

bool IsFetchable(const std::string& url) {
  const size_t schemeEnd = StartsWithNoCase(url, "http://") ? 7 : StartsWithNoCase(url, "https://") ? 8 : 0;
  return schemeEnd != 0 && url.size() > schemeEnd && std::all_of(url.begin(), url.end(), [](char c) {
           const auto byte = static_cast<unsigned char>(c);
           return byte > 0x20 && byte != 0x7F;
         });
}

std::optional<std::string> CheckTarget(const std::string& target) {
  const std::optional<std::string> url = tunnelcore::DirectUrlOf(target);
  if (url && !IsFetchable(*url)) std::abort();
  return url;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (const std::optional<std::string> url = CheckTarget(input)) {
    if (CheckTarget("/direct/" + PercentEncodeComponent(*url)) != url) std::abort();
  }
  const std::optional<std::string> url = CheckTarget("/direct/" + PercentEncodeComponent(input));
  if (IsFetchable(input) ? url != input : url.has_value()) std::abort();
  return 0;
}
