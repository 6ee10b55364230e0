// Reads fuzzed bytes as HTTP heads, as a client on the local port (a request)
// or an origin (a response) could send them, and as a chunked request body.
// Beyond not crashing: a head that parses is written out again exactly as
// well-formed as it came, the rewrite for an origin parses again and frames its
// body as the proxy does, the filters give the same bytes however their input
// is split, and a chunked body framed anew passes the filter unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helpers/proxy-engine/http_head.h"
#include "helpers/proxy-engine/request_body_filter.h"
#include "helpers/proxy-engine/response_head_filter.h"

namespace {

using proxyengine::ParseStatus;

void CheckRequest(std::string_view bytes) {
  const proxyengine::HttpHeadResult result = proxyengine::ParseHttpRequestHead(bytes);
  if (result.status == ParseStatus::Invalid && result.errorStatus != 400 && result.errorStatus != 431 &&
      result.errorStatus != 505) {
    std::abort();
  }
  if (result.status != ParseStatus::Done) return;
  if (result.consumed > bytes.size() || result.consumed > proxyengine::kMaxHttpHeadBytes) std::abort();
  const std::string written = proxyengine::SerializeHttpHead(result.head);
  const proxyengine::HttpHeadResult again = proxyengine::ParseHttpRequestHead(written, written.size() + 1);
  if (again.status != ParseStatus::Done || again.head.first != result.head.first ||
      again.head.second != result.head.second || again.head.headers.size() != result.head.headers.size()) {
    std::abort();
  }
  const proxyengine::BodyFramingResult body = proxyengine::RequestBodyFraming(result.head);
  if (!body.framing && body.errorStatus != 400 && body.errorStatus != 501) std::abort();
  const auto uri = proxyengine::ParseAbsoluteHttpUri(result.head.second);
  if (uri && body.framing) {
    const std::string forwarded =
        proxyengine::SerializeHttpHead(proxyengine::OriginRequestHead(result.head, *uri, *body.framing));
    const proxyengine::HttpHeadResult atOrigin =
        proxyengine::ParseHttpRequestHead(forwarded, forwarded.size() + 1);
    if (atOrigin.status != ParseStatus::Done) std::abort();
    const proxyengine::BodyFramingResult originBody = proxyengine::RequestBodyFraming(atOrigin.head);
    if (!originBody.framing || originBody.framing->kind != body.framing->kind ||
        originBody.framing->length != body.framing->length) {
      std::abort();
    }
  }
  proxyengine::ParseAuthority(result.head.second);
  proxyengine::PercentDecode(result.head.second);
}

void CheckResponse(std::string_view bytes) {
  proxyengine::ResponseHeadFilter whole;
  std::string wholeOutput;
  const ParseStatus wholeStatus = whole.Feed(bytes, wholeOutput);
  // The same answer in two parts, split where its first byte says.
  const size_t split = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % (bytes.size() + 1);
  proxyengine::ResponseHeadFilter parts;
  std::string partsOutput;
  ParseStatus partsStatus = parts.Feed(bytes.substr(0, split), partsOutput);
  if (partsStatus != ParseStatus::Invalid) partsStatus = parts.Feed(bytes.substr(split), partsOutput);
  if (partsStatus != wholeStatus) std::abort();
  if (wholeStatus == ParseStatus::Done && partsOutput != wholeOutput) std::abort();
}

void CheckChunkedBody(std::string_view bytes) {
  const proxyengine::BodyFraming chunked{proxyengine::BodyFraming::Kind::Chunked, 0};
  proxyengine::RequestBodyFilter whole(chunked);
  std::string wholeOutput;
  const ParseStatus wholeStatus = whole.Feed(bytes, wholeOutput);
  const size_t split = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % (bytes.size() + 1);
  proxyengine::RequestBodyFilter parts(chunked);
  std::string partsOutput;
  ParseStatus partsStatus = parts.Feed(bytes.substr(0, split), partsOutput);
  if (partsStatus == ParseStatus::NeedMore) partsStatus = parts.Feed(bytes.substr(split), partsOutput);
  if (partsStatus != wholeStatus || partsOutput != wholeOutput) std::abort();
  if (wholeStatus != ParseStatus::Done) return;
  proxyengine::RequestBodyFilter again(chunked);
  std::string againOutput;
  if (again.Feed(wholeOutput, againOutput) != ParseStatus::Done || againOutput != wholeOutput) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckRequest(bytes);
  CheckResponse(bytes);
  CheckChunkedBody(bytes);
  return 0;
}
