/*
 * Holds an origin's bytes in pending_ until a head parses whole, passes each head on rewritten,
 * and after the final one becomes a plain copy.
 */
#include "helpers/proxy-engine/response_head_filter.h"

#include "helpers/proxy-engine/http_head.h"

namespace proxyengine {

ParseStatus ResponseHeadFilter::Feed(std::string_view bytes, std::string& toClient) {
  if (passing_) {
    toClient.append(bytes);
    return ParseStatus::Done;
  }
  pending_.append(bytes);
  for (;;) {
    const HttpHeadResult result = ParseHttpResponseHead(pending_);
    if (result.status != ParseStatus::Done) return result.status;
    toClient += SerializeHttpHead(ClientResponseHead(result.head));
    // The next head may have arrived with an interim one, so the remainder is parsed again before
    // more bytes are asked for.
    pending_.erase(0, result.consumed);
    // 101 switches protocols: what follows is no longer HTTP.
    const bool interim = result.head.second.front() == '1' && result.head.second != "101";
    if (!interim) break;
  }
  passing_ = true;
  toClient += pending_;
  pending_.clear();
  pending_.shrink_to_fit();
  return ParseStatus::Done;
}

}  // namespace proxyengine
