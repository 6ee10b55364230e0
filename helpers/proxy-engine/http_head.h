#pragma once
// HTTP/1.x message heads as a proxy meets them: the request head a client sends
// (CONNECT, absolute-URI and origin-form requests), the response head an origin
// answers with, and the authority and URI forms inside them. Pure functions over
// bytes; safe on any input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/proxy-engine/parse_status.h"

namespace proxyengine {

// Heads longer than this are refused: nothing honest needs more, and the limit
// bounds what one connection can make the proxy hold.
constexpr size_t kMaxHttpHeadBytes = 16 * 1024;

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpHead {
  // A request: method, target, version. A response: version, status code, reason.
  std::string first;
  std::string second;
  std::string third;
  std::vector<HttpHeader> headers;

  // The value of the first header of that name (compared without letter case).
  const std::string* Find(std::string_view name) const;
  // True when the header holds the token in its comma-separated list.
  bool HasToken(std::string_view name, std::string_view token) const;
};

struct HttpHeadResult {
  ParseStatus status = ParseStatus::NeedMore;
  // Bytes the head took, its empty line included (when Done).
  size_t consumed = 0;
  HttpHead head;
  // When Invalid: the status to answer with (400, 431 or 505) and why.
  int errorStatus = 400;
  std::string error;
};

HttpHeadResult ParseHttpRequestHead(std::string_view bytes, size_t maxHeadBytes = kMaxHttpHeadBytes);
HttpHeadResult ParseHttpResponseHead(std::string_view bytes, size_t maxHeadBytes = kMaxHttpHeadBytes);

struct HostPort {
  std::string host;  // an IPv6 address without its brackets
  uint16_t port = 0;
};

// "host:port", "[v6]:port", or a host alone when a default port is given.
std::optional<HostPort> ParseAuthority(std::string_view authority,
                                       std::optional<uint16_t> defaultPort = std::nullopt);

struct AbsoluteHttpUri {
  HostPort endpoint;
  std::string pathAndQuery;  // "/" when the URI has no path
};

// "http://authority[/path][?query]"; other schemes give nullopt.
std::optional<AbsoluteHttpUri> ParseAbsoluteHttpUri(std::string_view target);

// Decodes %XX escapes as bytes; nullopt for a broken escape.
std::optional<std::string> PercentDecode(std::string_view text);

// The head text: start line, headers, empty line.
std::string SerializeHttpHead(const HttpHead& head);

// How a request's head delimits its body.
struct BodyFraming {
  enum class Kind {
    None,     // no body
    Length,   // exactly `length` bytes
    Chunked,  // the chunked transfer coding
  };
  Kind kind = Kind::None;
  uint64_t length = 0;
};

struct BodyFramingResult {
  // nullopt when the head's framing is refused; then the status to answer with
  // (400, or 501 for a transfer coding other than chunked) and why.
  std::optional<BodyFraming> framing;
  int errorStatus = 400;
  std::string error;
};

// The framing of a request's body by RFC 9112, refusing every head that two
// readers could delimit differently: Transfer-Encoding with Content-Length,
// Transfer-Encoding in HTTP/1.0 or not ending in one "chunked", and a
// Content-Length that is no number or disagrees with another one.
BodyFramingResult RequestBodyFraming(const HttpHead& request);

// The head forwarded to an origin for an absolute-URI request: origin-form
// target, hop-by-hop headers removed, Host taken from the URI, the framing
// headers written anew from `framing` (so that the origin delimits the body as
// the proxy does) and "Connection: close", since the proxy carries exactly one
// exchange per connection.
HttpHead OriginRequestHead(const HttpHead& request, const AbsoluteHttpUri& uri, const BodyFraming& framing);

// A response head passed back to the client with its hop-by-hop headers removed
// and "Connection: close".
HttpHead ClientResponseHead(const HttpHead& response);

// A complete small response that the proxy makes itself.
std::string HttpSimpleResponse(int status, std::string_view contentType, std::string_view body);

// The standard reason phrase of a status code ("Bad Gateway"); "Status" if unknown.
std::string_view HttpReasonPhrase(int status);

}  // namespace proxyengine
