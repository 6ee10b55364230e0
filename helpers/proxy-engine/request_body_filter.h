#pragma once
// The body of a forwarded request on its way to the origin: exactly the body
// its head announced passes, and nothing after it, since whatever follows on
// the client's connection is not part of this exchange. A chunked body goes on
// in a fresh chunked framing of our own (extensions and trailers dropped), so
// that the origin cannot delimit it differently from the proxy.

#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/proxy-engine/http_head.h"
#include "helpers/proxy-engine/parse_status.h"

namespace proxyengine {

// Used by one connection on one thread.
class RequestBodyFilter {
 public:
  explicit RequestBodyFilter(const BodyFraming& framing);

  // Takes the next bytes from the client and appends what the origin should get.
  // NeedMore while the body goes on, Done once it has ended (later bytes are
  // ignored), Invalid for a chunked framing that is broken (nothing more may be
  // sent then).
  ParseStatus Feed(std::string_view bytes, std::string& toOrigin);

 private:
  enum class Stage { SizeLine, Data, DataEnd, Trailer, Done, Broken };

  // Each takes what it can of the bytes and moves to the next stage.
  std::string_view TakeData(std::string_view bytes, std::string& toOrigin);
  std::string_view TakeDataEnd(std::string_view bytes, std::string& toOrigin);
  std::string_view TakeSizeLine(std::string_view bytes, std::string& toOrigin);
  std::string_view TakeTrailerLine(std::string_view bytes, std::string& toOrigin);
  // Gathers a line in line_; true once it has ended with CR LF.
  bool TakeLine(std::string_view& bytes, size_t maxLength);

  bool chunked_;
  Stage stage_;
  // Of the current chunk, or of the whole body when it has a length.
  uint64_t left_ = 0;
  std::string line_;
  size_t trailerBytes_ = 0;
};

}  // namespace proxyengine
