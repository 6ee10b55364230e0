/*
 * Turns raw bytes into request and response heads and heads back into bytes, and works out where a
 * request body ends. A head is first split into lines, then its start line and headers are checked
 * one by one, and the first fault ends the parse with a status to answer with. From a parsed
 * request the framing is derived next, and the head for the origin is rebuilt from that framing
 * and the parsed URI rather than copied. The functions keep no state between calls, so a caller
 * with an unfinished head passes all its bytes again.
 */
#include "helpers/proxy-engine/http_head.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace proxyengine {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts matter too: tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsTokenCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (std::isalnum(byte)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenCharacter);
}

// Visible characters only: a target or value with controls could split a line
// wherever it is written out again.
bool IsVisible(std::string_view text, bool allowSpaces) {
  return std::all_of(text.begin(), text.end(), [allowSpaces](char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ' || byte == '\t') return allowSpaces;
    return byte > 0x20 && byte != 0x7F;
  });
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

HttpHeadResult Invalid(int status, std::string error) {
  HttpHeadResult result;
  result.status = ParseStatus::Invalid;
  result.errorStatus = status;
  result.error = std::move(error);
  return result;
}

// Splits the head into lines (a bare line feed ends a line as well as CR LF).
// Empty lines before the start line are skipped, as clients may send one after
// an earlier message.
struct HeadLines {
  ParseStatus status = ParseStatus::NeedMore;
  size_t consumed = 0;
  // Views into the bytes given to SplitHead, which must outlive them; whatever is kept has to be
  // copied out.
  std::vector<std::string_view> lines;
};

// The blank line after the start line ends the head, and consumed counts everything up to and
// including it, skipped lines too. For "\r\nGET / HTTP/1.1\r\n\r\n" the first line moves position
// to 2, the request line to 18 and the blank one to 20, so consumed is 20. Until the end is found,
// the lines that are already whole are returned with NeedMore.
HeadLines SplitHead(std::string_view bytes, size_t maxHeadBytes) {
  HeadLines head;
  size_t position = 0;
  while (position < bytes.size() && position <= maxHeadBytes) {
    const size_t newline = bytes.find('\n', position);
    if (newline == std::string_view::npos) break;
    std::string_view line = bytes.substr(position, newline - position);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    position = newline + 1;
    if (line.empty()) {
      if (head.lines.empty()) continue;
      // A head that ends beyond the limit is refused even though it is complete: bytes.size() is
      // at least position, so the check after the loop turns it into Invalid.
      if (position > maxHeadBytes) break;
      head.status = ParseStatus::Done;
      head.consumed = position;
      return head;
    }
    head.lines.push_back(line);
  }
  // Reached only without an accepted end of head, so body bytes that follow a short head never
  // count against the limit. Exactly maxHeadBytes bytes still ask for more.
  if (bytes.size() > maxHeadBytes) head.status = ParseStatus::Invalid;
  return head;
}

bool ParseHeaders(const std::vector<std::string_view>& lines, HttpHead& head, std::string& error) {
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // front() is valid as SplitHead stores no empty line. Folding is refused rather than joined to
    // the header before it.
    if (line.front() == ' ' || line.front() == '\t') {
      error = "a folded header line";
      return false;
    }
    const size_t colon = line.find(':');
    // The name must run right up to the colon: "Host : a" is refused, since a space is no token
    // character. An empty value is allowed.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      error = "a malformed header line";
      return false;
    }
    const std::string_view value = TrimSpaces(line.substr(colon + 1));
    if (!IsVisible(value, true)) {
      error = "a control character in a header value";
      return false;
    }
    head.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return true;
}

bool IsHttpVersion(std::string_view text) { return text == "HTTP/1.1" || text == "HTTP/1.0"; }

bool LooksLikeHttpVersion(std::string_view text) { return text.rfind("HTTP/", 0) == 0; }

// Cuts the line at fixed places after the version. In "HTTP/1.1 200 OK" the version has 8
// characters, the code sits at 9 to 11 and reasonAt is 12, so the reason is "OK". "HTTP/1.1 200"
// passes with an empty reason, while "HTTP/1.1 2000" fails because a digit stands where the space
// belongs.
bool ParseStatusLine(std::string_view start, HttpHead& head) {
  const std::string_view version = start.substr(0, start.find(' '));
  const std::string_view code =
      start.size() > version.size() ? start.substr(version.size() + 1, 3) : std::string_view();
  const bool codeIsDigits =
      code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  const size_t reasonAt = version.size() + 1 + 3;
  if (!LooksLikeHttpVersion(version) || !codeIsDigits ||
      (start.size() > reasonAt && start[reasonAt] != ' ') ||
      !IsVisible(start.substr(std::min(start.size(), reasonAt)), true)) {
    return false;
  }
  head.first = version;
  head.second = code;
  head.third = start.size() > reasonAt ? start.substr(reasonAt + 1) : std::string_view();
  return true;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  // Five digits at most keep the value at 99999 or less, so the sum cannot overflow before the
  // range check. Port 0 is refused; leading zeros are accepted, so "00080" is 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Dotted IPv4 addresses pass as names. An '@' does not, so an authority with user information is
// refused.
bool IsHostName(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

bool IsIPv6(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// The headers that say where a message goes and where it ends: they always
// travel on, since the next hop would otherwise read the message differently.
bool IsFramingOrHost(std::string_view name) {
  return EqualsIgnoringCase(name, "Host") || EqualsIgnoringCase(name, "Content-Length") ||
         EqualsIgnoringCase(name, "Transfer-Encoding");
}

// Connection-level headers that concern only one hop and never travel on.
bool IsHopByHop(const HttpHead& head, std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "Connection", "Proxy-Connection",   "Keep-Alive", "Proxy-Authorization",
      "TE",         "Proxy-Authenticate", "Trailer",    "Upgrade"};
  for (const std::string_view hop : kNames) {
    if (EqualsIgnoringCase(name, hop)) return true;
  }
  // A header named in Connection is dropped as well: with "Connection: close, X-Trace" the X-Trace
  // header stays behind. The framing headers and Host are exempt, or a client could strip the
  // length from its own message by naming it there.
  return !IsFramingOrHost(name) && head.HasToken("Connection", name);
}

// The elements of a comma-separated header value, trimmed; empty ones are left
// out, as a list may carry them.
std::vector<std::string_view> ListElements(std::string_view value) {
  std::vector<std::string_view> elements;
  for (;;) {
    const size_t comma = value.find(',');
    // For the last element comma is npos, and substr then takes all that is left. "a, ,b" gives
    // "a" and "b".
    const std::string_view element = TrimSpaces(value.substr(0, comma));
    if (!element.empty()) elements.push_back(element);
    if (comma == std::string_view::npos) return elements;
    value.remove_prefix(comma + 1);
  }
}

std::optional<uint64_t> DecimalNumber(std::string_view text) {
  uint64_t value = 0;
  // from_chars takes no sign or leading space for an unsigned type and reports a number too large
  // for 64 bits. The comparison with the end refuses trailing characters, as in "12x".
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A result with framing set means success; RefusedFraming leaves it empty, which is what callers
// test.
BodyFramingResult Framed(BodyFraming::Kind kind, uint64_t length = 0) {
  BodyFramingResult result;
  result.framing = BodyFraming{kind, length};
  return result;
}

BodyFramingResult RefusedFraming(int status, std::string error) {
  BodyFramingResult result;
  result.errorStatus = status;
  result.error = std::move(error);
  return result;
}

// The order of the checks picks the status: "chunked, gzip" and "chunked, chunked" are malformed
// and get 400, while "gzip, chunked" is well formed but not supported and gets 501. Only a lone
// "chunked" is accepted.
BodyFramingResult ChunkedFraming(const HttpHead& request, const std::vector<std::string_view>& codings) {
  if (request.third == "HTTP/1.0") return RefusedFraming(400, "Transfer-Encoding in an HTTP/1.0 request");
  const auto chunked = [](std::string_view coding) { return EqualsIgnoringCase(coding, "chunked"); };
  if (codings.empty() || !chunked(codings.back()) ||
      std::count_if(codings.begin(), codings.end(), chunked) != 1) {
    return RefusedFraming(400, "a Transfer-Encoding whose last coding is not a single chunked");
  }
  if (codings.size() > 1) return RefusedFraming(501, "a transfer coding other than chunked");
  return Framed(BodyFraming::Kind::Chunked);
}

// Repeated lengths are accepted as long as they agree: "5, 5" or two headers of 5 give 5, while 5
// and 6 are refused, since nothing tells which one marks the end of the body.
BodyFramingResult LengthFraming(const std::vector<std::string_view>& lengths) {
  std::optional<uint64_t> length;
  for (const std::string_view text : lengths) {
    const std::optional<uint64_t> value = DecimalNumber(text);
    if (!value) return RefusedFraming(400, "a Content-Length that is not a number");
    if (length && *length != *value) return RefusedFraming(400, "Content-Length values that disagree");
    length = value;
  }
  if (!length) return RefusedFraming(400, "an empty Content-Length");
  return Framed(BodyFraming::Kind::Length, *length);
}

// Copies the headers in their order. Each is judged against the full original head, so a
// Connection header still counts wherever it stands in the list.
std::vector<HttpHeader> EndToEndHeaders(const HttpHead& head) {
  std::vector<HttpHeader> kept;
  for (const HttpHeader& header : head.headers) {
    if (!IsHopByHop(head, header.name)) kept.push_back(header);
  }
  return kept;
}

}  // namespace

// Returns the first header of that name, or null. The pointer leads into headers and is lost once
// that vector changes.
const std::string* HttpHead::Find(std::string_view name) const {
  for (const HttpHeader& header : headers) {
    if (EqualsIgnoringCase(header.name, name)) return &header.value;
  }
  return nullptr;
}

// Looks through every header of that name, since a list may be spread over several of them.
bool HttpHead::HasToken(std::string_view name, std::string_view token) const {
  for (const HttpHeader& header : headers) {
    if (!EqualsIgnoringCase(header.name, name)) continue;
    for (const std::string_view element : ListElements(header.value)) {
      if (EqualsIgnoringCase(element, token)) return true;
    }
  }
  return false;
}

HttpHeadResult ParseHttpRequestHead(std::string_view bytes, size_t maxHeadBytes) {
  const HeadLines lines = SplitHead(bytes, maxHeadBytes);
  if (lines.status == ParseStatus::Invalid) return Invalid(431, "the request head is too long");
  if (lines.status == ParseStatus::NeedMore) return {};

  HttpHeadResult result;
  const std::string_view start = lines.lines.front();
  const size_t firstSpace = start.find(' ');
  // The version is everything after the second space, so an extra space spoils it: "GET /a b
  // HTTP/1.1" yields the version "b HTTP/1.1" and a 400.
  const size_t secondSpace =
      firstSpace == std::string_view::npos ? firstSpace : start.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return Invalid(400, "a malformed request line");
  const std::string_view method = start.substr(0, firstSpace);
  const std::string_view target = start.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = start.substr(secondSpace + 1);
  if (!IsToken(method) || target.empty() || !IsVisible(target, false)) {
    return Invalid(400, "a malformed request line");
  }
  if (!IsHttpVersion(version)) {
    // "HTTP/2.0" is answered with 505, text that does not begin with "HTTP/" with 400.
    return LooksLikeHttpVersion(version) ? Invalid(505, "an unsupported HTTP version")
                                         : Invalid(400, "a malformed request line");
  }
  result.head.first = method;
  result.head.second = target;
  result.head.third = version;
  if (!ParseHeaders(lines.lines, result.head, result.error)) return Invalid(400, result.error);
  result.status = ParseStatus::Done;
  result.consumed = lines.consumed;
  return result;
}

// Follows the steps of the request parser, but faults become 502, since it is the server that
// failed and not the client. Any version that begins with "HTTP/" is accepted here.
HttpHeadResult ParseHttpResponseHead(std::string_view bytes, size_t maxHeadBytes) {
  const HeadLines lines = SplitHead(bytes, maxHeadBytes);
  if (lines.status == ParseStatus::Invalid) return Invalid(502, "the response head is too long");
  HttpHeadResult result;
  // Judged as soon as it is whole: a server of another protocol may send one
  // line and then wait for ever.
  if (!lines.lines.empty() && !ParseStatusLine(lines.lines.front(), result.head)) {
    return Invalid(502, "a malformed status line");
  }
  if (lines.status == ParseStatus::NeedMore) return {};
  if (!ParseHeaders(lines.lines, result.head, result.error)) return Invalid(502, result.error);
  result.status = ParseStatus::Done;
  result.consumed = lines.consumed;
  return result;
}

// Splits host and port, and leaves rest as the part from the colon on. "[::1]:443" gives the host
// "::1", without brackets, and rest ":443". An IPv6 address without brackets is refused: in "::1"
// the first colon comes at once and leaves an empty host.
std::optional<HostPort> ParseAuthority(std::string_view authority, std::optional<uint16_t> defaultPort) {
  HostPort endpoint;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    endpoint.host.assign(authority.substr(1, close - 1));
    if (!IsIPv6(endpoint.host)) return std::nullopt;
    rest = authority.substr(close + 1);
  } else {
    const size_t colon = authority.find(':');
    endpoint.host.assign(authority.substr(0, colon));
    if (!IsHostName(endpoint.host)) return std::nullopt;
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  // Without a default, as for CONNECT, the port is required. A colon with nothing after it, as in
  // "a:", is refused even with a default.
  if (rest.empty()) {
    if (!defaultPort) return std::nullopt;
    endpoint.port = *defaultPort;
    return endpoint;
  }
  if (rest.front() != ':') return std::nullopt;
  const std::optional<uint16_t> port = ParsePort(rest.substr(1));
  if (!port) return std::nullopt;
  endpoint.port = *port;
  return endpoint;
}

std::optional<AbsoluteHttpUri> ParseAbsoluteHttpUri(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !EqualsIgnoringCase(target.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = target.substr(kScheme.size());
  // The fragment is cut first, so that a '/' or '?' inside it cannot be taken for the end of the
  // authority.
  rest = rest.substr(0, rest.find('#'));
  // npos is the largest size_t, so min picks whichever mark exists, or npos if neither does.
  const size_t authorityEnd = std::min(rest.find('/'), rest.find('?'));
  const std::optional<HostPort> endpoint = ParseAuthority(rest.substr(0, authorityEnd), 80);
  if (!endpoint) return std::nullopt;
  AbsoluteHttpUri uri;
  uri.endpoint = *endpoint;
  const std::string_view path =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  uri.pathAndQuery = path.empty() || path.front() != '/' ? std::string("/").append(path) : std::string(path);
  return uri;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must be present: "%4" has size 2, and 0 + 2 >= 2 refuses it before text[i + 2]
    // is read.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    decoded += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    // Skips the two digits, so the result is not decoded again: "%2541" becomes "%41", not "A".
    i += 2;
  }
  return decoded;
}

// Serves requests and responses alike, as the three parts of the start line stand in order in
// both. Nothing is escaped, so the parts must hold no line ends; the parsers see to that for what
// they accept.
std::string SerializeHttpHead(const HttpHead& head) {
  std::string text = head.first + ' ' + head.second + ' ' + head.third + "\r\n";
  for (const HttpHeader& header : head.headers) text += header.name + ": " + header.value + "\r\n";
  text += "\r\n";
  return text;
}

// Gathers the elements of all framing headers before judging any. The flags are kept apart from
// the lists because a header may be present with an empty value: "Content-Length:" must be
// refused, not taken for a request without a body.
BodyFramingResult RequestBodyFraming(const HttpHead& request) {
  std::vector<std::string_view> codings;
  std::vector<std::string_view> lengths;
  bool hasCodings = false;
  bool hasLength = false;
  for (const HttpHeader& header : request.headers) {
    const bool coding = EqualsIgnoringCase(header.name, "Transfer-Encoding");
    if (!coding && !EqualsIgnoringCase(header.name, "Content-Length")) continue;
    (coding ? hasCodings : hasLength) = true;
    const std::vector<std::string_view> elements = ListElements(header.value);
    std::vector<std::string_view>& into = coding ? codings : lengths;
    into.insert(into.end(), elements.begin(), elements.end());
  }
  // Refused rather than ranked, as the next hop might choose the other header and see the body end
  // elsewhere.
  if (hasCodings && hasLength) return RefusedFraming(400, "both Transfer-Encoding and Content-Length");
  if (hasCodings) return ChunkedFraming(request, codings);
  if (hasLength) return LengthFraming(lengths);
  return Framed(BodyFraming::Kind::None);
}

HttpHead OriginRequestHead(const HttpHead& request, const AbsoluteHttpUri& uri, const BodyFraming& framing) {
  HttpHead head;
  head.first = request.first;
  head.second = uri.pathAndQuery;
  head.third = "HTTP/1.1";
  const std::string& host = uri.endpoint.host;
  // Puts back the brackets that ParseAuthority removed: "::1" with port 8080 becomes "[::1]:8080".
  // Port 80 is the default of http and is left out.
  std::string hostValue =
      host.find(':') != std::string::npos ? std::string("[").append(host).append("]") : host;
  if (uri.endpoint.port != 80) hostValue.append(":").append(std::to_string(uri.endpoint.port));
  // The URI's authority wins over a Host header that might name another server.
  head.headers.push_back({"Host", hostValue});
  for (HttpHeader& header : EndToEndHeaders(request)) {
    // Host is already written, and the framing headers are written anew below from the parsed
    // value, so repeated lengths of 5 leave as one.
    if (!IsFramingOrHost(header.name)) head.headers.push_back(std::move(header));
  }
  switch (framing.kind) {
    case BodyFraming::Kind::None:
      break;
    case BodyFraming::Kind::Length:
      head.headers.push_back({"Content-Length", std::to_string(framing.length)});
      break;
    case BodyFraming::Kind::Chunked:
      head.headers.push_back({"Transfer-Encoding", "chunked"});
      break;
  }
  // Asks the origin to close after its response, whatever the client wanted; the client's own
  // Connection header was dropped above.
  head.headers.push_back({"Connection", "close"});
  return head;
}

HttpHead ClientResponseHead(const HttpHead& response) {
  HttpHead head;
  head.first = response.first;
  head.second = response.second;
  head.third = response.third;
  head.headers = EndToEndHeaders(response);
  // A 1xx response is followed by the final one on the same connection, so it must not announce a
  // close.
  if (response.second.empty() || response.second.front() != '1') {
    head.headers.push_back({"Connection", "close"});
  }
  return head;
}

// Content-Length counts the bytes of the body, not its characters, so text in UTF-8 is measured
// correctly.
std::string HttpSimpleResponse(int status, std::string_view contentType, std::string_view body) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(HttpReasonPhrase(status)) +
                     "\r\nContent-Type: " + std::string(contentType) +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  text += body;
  return text;
}

std::string_view HttpReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // The phrase is only for people to read, so a code outside the table still gets a valid
      // status line.
      return "Status";
  }
}

}  // namespace proxyengine
