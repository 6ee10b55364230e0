// HTTP heads as the proxy meets them: requests from clients, responses from
// origins, the authority and URI forms, the rewriting of both on the way, and
// the framing of the request bodies it forwards.

#include <gtest/gtest.h>

#include <string>

#include "helpers/proxy-engine/http_head.h"
#include "helpers/proxy-engine/request_body_filter.h"
#include "helpers/proxy-engine/response_head_filter.h"

namespace proxyengine {
namespace {

using namespace std::string_literals;

// Checks the parsing, rewriting and streaming steps on literal bytes, with no socket involved, by
// comparing the status, the parsed fields or the bytes produced. The request steps build on each
// other: a head must be Done before it goes to RequestBodyFraming, and the head, its parsed URI
// and the framing together go into OriginRequestHead. The two filters keep state between Feed
// calls, so each run builds a new filter and collects its output in one string. Where a test walks
// a table, SCOPED_TRACE names the failing row.
TEST(HttpRequestHeadTest, ParsesGoodRequests) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string method, target, version;
    size_t headers;
  };
  const Case cases[] = {
      {"CONNECT", "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n", "CONNECT",
       "example.org:443", "HTTP/1.1", 1},
      {"absolute URI", "GET http://a.example/x?y=1 HTTP/1.0\r\nAccept: */*\r\nX-A:  b  \r\n\r\n", "GET",
       "http://a.example/x?y=1", "HTTP/1.0", 2},
      {"bare line feeds", "GET /direct/x HTTP/1.1\nHost: h\n\n", "GET", "/direct/x", "HTTP/1.1", 1},
      {"an empty line before it", "\r\nPOST /p HTTP/1.1\r\n\r\n", "POST", "/p", "HTTP/1.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes after the head prove that parsing stops at the empty line. The count in consumed
    // must be the size of the head alone, including the leading "\r\n" in the row that has one, so
    // that a caller knows where the body starts.
    const HttpHeadResult result = ParseHttpRequestHead(c.bytes + "body bytes");
    ASSERT_EQ(result.status, ParseStatus::Done) << result.error;
    EXPECT_EQ(result.consumed, c.bytes.size());
    EXPECT_EQ(result.head.first, c.method);
    EXPECT_EQ(result.head.second, c.target);
    EXPECT_EQ(result.head.third, c.version);
    EXPECT_EQ(result.head.headers.size(), c.headers);
  }
  // The two names differ only in case. Find ignores case and returns the first match, with the
  // blanks around the value removed: "  b  " gives "b", not "c".
  const HttpHeadResult result = ParseHttpRequestHead("GET / HTTP/1.1\r\nX-A:  b  \r\nx-a: c\r\n\r\n");
  ASSERT_NE(result.head.Find("X-A"), nullptr);
  EXPECT_EQ(*result.head.Find("x-A"), "b");
}

// A refusal carries the status to answer with and a reason. Broken syntax gives 400, "HTTP/2.0"
// gives 505 because it has the form of a version, while "FTP" has not and stays at 400, and a head
// over the limit gives 431.
TEST(HttpRequestHeadTest, RefusesBadRequestsWithAStatus) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  // The s suffix matters in the two rows with NUL bytes. Without it the literal would end at the
  // first NUL, and "A: b\0c" would become an unfinished head instead of one with a NUL in it.
  const Case cases[] = {
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\r\n\r\n"s, 400},
      {"no target", "GET HTTP/1.1\r\n\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"a control character in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400},
      {"HTTP/2 by text", "GET / HTTP/2.0\r\n\r\n", 505},
      {"no version", "GET / FTP\r\n\r\n", 400},
      {"a header without a colon", "GET / HTTP/1.1\r\nBroken\r\n\r\n", 400},
      {"a folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400},
      {"a space in a header name", "GET / HTTP/1.1\r\nA b: c\r\n\r\n", 400},
      {"a NUL in a value", "GET / HTTP/1.1\r\nA: b\0c\r\n\r\n"s, 400},
      {"a CR inside a line", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", 400},
      {"an over-long head", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHttpHeadBytes, 'a') + "\r\n\r\n", 431},
      {"an over-long head without an end", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHttpHeadBytes, 'a'),
       431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpHeadResult result = ParseHttpRequestHead(c.bytes);
    // The last row never sends its empty line and must still be Invalid, not NeedMore. Refusing at
    // the limit bounds what a caller has to buffer for one head.
    EXPECT_EQ(result.status, ParseStatus::Invalid);
    EXPECT_EQ(result.errorStatus, c.status);
    EXPECT_FALSE(result.error.empty());
  }
}

TEST(HttpRequestHeadTest, WaitsForTheEmptyLine) {
  const std::string head = "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n";
  // Tries each proper prefix of the 35-byte head, from the empty string to the one that lacks only
  // the last line feed. The loop stops before length 35, where the head would be complete.
  for (size_t length = 0; length < head.size(); ++length) {
    EXPECT_EQ(ParseHttpRequestHead(head.substr(0, length)).status, ParseStatus::NeedMore) << length;
  }
}

TEST(HttpAddressTest, ParsesAuthoritiesAndUris) {
  struct Case {
    const char* text;
    bool uri;  // an absolute URI, else an authority
    // When false, the host, port and path of the row are placeholders that the loop does not
    // compare.
    bool valid;
    std::string host;
    uint16_t port;
    std::string path;
  };
  const Case cases[] = {
      {"example.org:443", false, true, "example.org", 443, ""},
      {"[::1]:8080", false, true, "::1", 8080, ""},
      {"127.0.0.1:65535", false, true, "127.0.0.1", 65535, ""},
      {"example.org", false, false, "", 0, ""},
      {"example.org:0", false, false, "", 0, ""},
      {"example.org:65536", false, false, "", 0, ""},
      {"example.org:80x", false, false, "", 0, ""},
      {"[::1:80", false, false, "", 0, ""},
      {"[not-v6]:80", false, false, "", 0, ""},
      {"a:b:c", false, false, "", 0, ""},
      {"user@example.org:80", false, false, "", 0, ""},
      {"http://example.org/a/b?c=d", true, true, "example.org", 80, "/a/b?c=d"},
      {"HTTP://Example.org:8080", true, true, "Example.org", 8080, "/"},
      {"http://[::1]:81?q", true, true, "::1", 81, "/?q"},
      {"http://a.example/x#fragment", true, true, "a.example", 80, "/x"},
      {"https://example.org/", true, false, "", 0, ""},
      {"http://user:pw@example.org/", true, false, "", 0, ""},
      {"http:///path", true, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.uri) {
      const std::optional<AbsoluteHttpUri> uri = ParseAbsoluteHttpUri(c.text);
      // An assertion, because the lines below read the optional and may do so only when it holds a
      // value.
      ASSERT_EQ(uri.has_value(), c.valid);
      if (!uri) continue;
      EXPECT_EQ(uri->endpoint.host, c.host);
      EXPECT_EQ(uri->endpoint.port, c.port);
      EXPECT_EQ(uri->pathAndQuery, c.path);
    } else {
      const std::optional<HostPort> endpoint = ParseAuthority(c.text);
      ASSERT_EQ(endpoint.has_value(), c.valid);
      if (!endpoint) continue;
      EXPECT_EQ(endpoint->host, c.host);
      EXPECT_EQ(endpoint->port, c.port);
    }
  }
}

// Each escape becomes one raw byte, so %C3%A9 gives the two bytes C3 A9. An escape that is cut
// short or not hexadecimal makes the whole result nullopt, not a partly decoded string.
TEST(HttpAddressTest, PercentDecodingTakesEscapesAsBytes) {
  EXPECT_EQ(PercentDecode("https%3A%2F%2Fa.example%2Fx%3Fy%3D%C3%A9"), "https://a.example/x?y=\xC3\xA9");
  EXPECT_EQ(PercentDecode("plain"), "plain");
  EXPECT_EQ(PercentDecode("broken%2"), std::nullopt);
  EXPECT_EQ(PercentDecode("broken%zz"), std::nullopt);
}

// Takes one request through all the steps to the bytes for the origin. It mixes headers that must
// go, because they are hop-by-hop or named in Connection, with Host and Content-Length, which must
// hold even though Connection names them too.
TEST(HttpRewriteTest, TheOriginGetsOneExchangeWithoutHopByHopHeaders) {
  const HttpHeadResult request = ParseHttpRequestHead(
      "POST http://origin.example:8080/form?a=1 HTTP/1.1\r\n"
      "Host: elsewhere.example\r\nProxy-Connection: keep-alive\r\n"
      "Connection: keep-alive, X-Private, Content-Length, Host\r\n"
      "X-Private: secret\r\nProxy-Authorization: Basic abc\r\nKeep-Alive: 300\r\n"
      "Content-Length: 3, 3\r\nAccept: text/html\r\n\r\n");
  ASSERT_EQ(request.status, ParseStatus::Done);
  const std::optional<AbsoluteHttpUri> uri = ParseAbsoluteHttpUri(request.head.second);
  ASSERT_TRUE(uri);
  const BodyFramingResult body = RequestBodyFraming(request.head);
  ASSERT_TRUE(body.framing) << body.error;
  // Host comes from the URI, so "elsewhere.example" is replaced by "origin.example:8080".
  // Content-Length is written from the framing: "3, 3" becomes a single 3 and moves behind Accept.
  // X-Private goes because Connection lists it, and Connection itself is replaced by "close".
  EXPECT_EQ(SerializeHttpHead(OriginRequestHead(request.head, *uri, *body.framing)),
            "POST /form?a=1 HTTP/1.1\r\nHost: origin.example:8080\r\nAccept: text/html\r\n"
            "Content-Length: 3\r\nConnection: close\r\n\r\n");
}

TEST(HttpFramingTest, ARequestBodyIsDelimitedOneWayOrRefused) {
  using Kind = BodyFraming::Kind;
  struct Case {
    const char* name;
    std::string headers;
    int status;  // 0: accepted
    // The defaults let refused rows leave out kind and length, which are compared only for
    // accepted ones.
    Kind kind = Kind::None;
    uint64_t length = 0;
  };
  // 18446744073709551615 is the largest value a uint64_t holds, and one more must be refused, not
  // wrap to 0. Repeated header lines count as one list, so gzip followed by chunked on two lines
  // gives 501: the end can be found, but the coding is not supported. With chunked not last the
  // end is unknown, which gives 400.
  const Case cases[] = {
      {"no body", "", 0, Kind::None, 0},
      {"a length", "Content-Length: 42\r\n", 0, Kind::Length, 42},
      {"an empty body", "Content-Length: 0\r\n", 0, Kind::Length, 0},
      {"lengths that agree", "Content-Length: 7, 7\r\ncontent-length: 7\r\n", 0, Kind::Length, 7},
      {"the largest length", "Content-Length: 18446744073709551615\r\n", 0, Kind::Length, UINT64_MAX},
      {"chunked", "Transfer-Encoding: Chunked\r\n", 0, Kind::Chunked, 0},
      {"lengths that disagree", "Content-Length: 7\r\nContent-Length: 8\r\n", 400},
      {"a list that disagrees", "Content-Length: 7, 8\r\n", 400},
      {"a signed length", "Content-Length: +7\r\n", 400},
      {"a negative length", "Content-Length: -1\r\n", 400},
      {"a hexadecimal length", "Content-Length: 0x10\r\n", 400},
      {"a length with a space inside", "Content-Length: 1 2\r\n", 400},
      {"an empty length", "Content-Length: \r\n", 400},
      {"a length too large", "Content-Length: 18446744073709551616\r\n", 400},
      {"both framings", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"no coding", "Transfer-Encoding: \r\n", 400},
      {"the obsolete identity", "Transfer-Encoding: identity\r\n", 400},
      {"another coding before chunked", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's headers go between the request line and the empty line, so each row ends its own
    // lines with CRLF. The head itself must parse in every row, which leaves the refusal to
    // RequestBodyFraming.
    const HttpHeadResult request = ParseHttpRequestHead("POST http://a/ HTTP/1.1\r\n" + c.headers + "\r\n");
    ASSERT_EQ(request.status, ParseStatus::Done) << request.error;
    const BodyFramingResult body = RequestBodyFraming(request.head);
    ASSERT_EQ(body.framing.has_value(), c.status == 0) << body.error;
    if (!body.framing) {
      EXPECT_EQ(body.errorStatus, c.status);
      EXPECT_FALSE(body.error.empty());
      continue;
    }
    // "Content-Length: 0" is Kind::Length with 0, while a request without either header is
    // Kind::None. The two must stay distinct.
    EXPECT_EQ(body.framing->kind, c.kind);
    EXPECT_EQ(body.framing->length, c.length);
  }
  // The same header is accepted in the table above with HTTP/1.1. With HTTP/1.0 it must give no
  // framing.
  const HttpHeadResult old =
      ParseHttpRequestHead("POST http://a/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_FALSE(RequestBodyFraming(old.head).framing);
}

// The filter ends at the last byte of the body, so a request behind it stays out of the output.
// Chunk sizes are parsed and written again, without extensions or trailers: "00B ; c" is 11 and
// goes out as "b".
TEST(HttpFramingTest, ExactlyTheBodyPassesAndChunksAreFramedAnew) {
  const BodyFraming chunked{BodyFraming::Kind::Chunked, 0};
  struct Case {
    const char* name;
    BodyFraming framing;
    std::string fromClient;
    ParseStatus status;
    std::string toOrigin;
  };
  // Chunk data passes as it arrives, so "5\r\nhel" is already out before the chunk is complete. A
  // size line goes out only once it has been read and accepted, and the closing "0\r\n\r\n" only
  // after the trailers end. On Invalid, what was passed before the fault stays in the output:
  // "helloXX" leaves "5\r\nhello".
  const Case cases[] = {
      {"no body", {}, "GET / HTTP/1.1\r\n\r\n", ParseStatus::Done, ""},
      {"a length, then another request",
       {BodyFraming::Kind::Length, 5},
       "helloGET / HTTP/1.1\r\n\r\n",
       ParseStatus::Done,
       "hello"},
      {"a length not yet reached", {BodyFraming::Kind::Length, 9}, "hello", ParseStatus::NeedMore, "hello"},
      {"chunks with extensions and trailers, then another request", chunked,
       "5;a=b\r\nhello\r\n00B ; c\r\nhello world\r\n0\r\nX-T: 1\r\nY-T: 2\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       ParseStatus::Done, "5\r\nhello\r\nb\r\nhello world\r\n0\r\n\r\n"},
      {"a chunk not yet ended", chunked, "5\r\nhel", ParseStatus::NeedMore, "5\r\nhel"},
      {"no trailer end yet", chunked, "0\r\nX-T: 1\r\n", ParseStatus::NeedMore, ""},
      {"a size that is no number", chunked, "x\r\n", ParseStatus::Invalid, ""},
      {"a size with a sign", chunked, "+5\r\nhello\r\n", ParseStatus::Invalid, ""},
      {"a size too large", chunked, "10000000000000000\r\n", ParseStatus::Invalid, ""},
      {"a chunk longer than its size", chunked, "5\r\nhelloXX\r\n0\r\n\r\n", ParseStatus::Invalid,
       "5\r\nhello"},
      {"a bare line feed", chunked, "5\nhello\n0\n\n", ParseStatus::Invalid, ""},
      {"a bare carriage return in a size line", chunked, "5\r;x\r\nhello\r\n", ParseStatus::Invalid, ""},
      {"an over-long size line", chunked, "5;" + std::string(8192, 'x'), ParseStatus::Invalid, ""},
      {"an over-long trailer", chunked, "0\r\nX: " + std::string(kMaxHttpHeadBytes, 'x'),
       ParseStatus::Invalid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte at a time: the split must not matter.
    for (const size_t step : {c.fromClient.size(), size_t{1}}) {
      RequestBodyFilter filter(c.framing);
      std::string toOrigin;
      // Feeding nothing first lets a body that is complete from the start report Done, and the
      // loop below is then skipped.
      ParseStatus status = filter.Feed("", toOrigin);
      // Feeding stops at the first status other than NeedMore. In the whole-input run the next
      // request arrives in the same call as the body, so there the filter itself has to leave it
      // out.
      for (size_t at = 0; at < c.fromClient.size() && status == ParseStatus::NeedMore; at += step) {
        status = filter.Feed(std::string_view(c.fromClient).substr(at, step), toOrigin);
      }
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(toOrigin, c.toOrigin);
    }
  }
}

TEST(HttpRewriteTest, ResponseHeadsAreRewrittenAndTheBodyPassesUntouched) {
  struct Case {
    const char* name;
    std::string fromOrigin;
    std::string toClient;
  };
  // "Connection: close" is appended to a final head but not to the interim 100 head, since another
  // head follows it. Transfer-Encoding stays even when Connection names it, because the client
  // needs it to find the end of the body. A missing reason phrase still gets its separating space:
  // "HTTP/1.0 204 ".
  const Case cases[] = {
      {"a final head",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: 5\r\nContent-Length: 4\r\n\r\nbody",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody"},
      {"an interim head first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: "
       "close\r\n\r\n"},
      {"no reason phrase", "HTTP/1.0 204\r\n\r\n", "HTTP/1.0 204 \r\nConnection: close\r\n\r\n"},
      {"a body that looks like a head",
       "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 500 X\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nHTTP/1.1 500 X\r\nConnection: keep-alive\r\n\r\n"},
      {"framing named in Connection",
       "HTTP/1.1 200 OK\r\nConnection: Transfer-Encoding, Content-Length\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte at a time: the split must not matter.
    for (const size_t step : {c.fromOrigin.size(), size_t{1}}) {
      ResponseHeadFilter filter;
      std::string toClient;
      ParseStatus status = ParseStatus::NeedMore;
      // This loop goes on after Done, unlike the one for request bodies. From then on the filter
      // copies bytes through, which is why the body that looks like a head keeps its "keep-alive".
      for (size_t at = 0; at < c.fromOrigin.size(); at += step) {
        status = filter.Feed(std::string_view(c.fromOrigin).substr(at, step), toClient);
        ASSERT_NE(status, ParseStatus::Invalid);
      }
      EXPECT_EQ(status, ParseStatus::Done);
      EXPECT_EQ(toClient, c.toClient);
    }
  }
}

TEST(HttpRewriteTest, AnOriginThatIsNotHttpIsRefused) {
  // A status line is judged as soon as it is whole, before the head ends.
  const std::vector<std::string> answers = {"SSH-2.0-OpenSSH_9.2\r\n", "HTTP/1.1 2000 OK\r\n",
                                            "HTTP/1.1 200OK\r\n\r\n",
                                            "HTTP/1.1 200 OK\r\n" + std::string(kMaxHttpHeadBytes, 'x')};
  for (const std::string& answer : answers) {
    ResponseHeadFilter filter;
    std::string toClient;
    EXPECT_EQ(filter.Feed(answer, toClient), ParseStatus::Invalid) << answer.substr(0, 30);
    // Nothing of a refused answer may have been passed on, so the client can still be sent an
    // error response in its place.
    EXPECT_TRUE(toClient.empty());
  }
}

// The reason phrase follows from the status, and the length is counted from the body: "no\n" is 3
// bytes with its line feed.
TEST(HttpRewriteTest, SimpleResponsesCarryTheirLength) {
  EXPECT_EQ(HttpSimpleResponse(502, "text/plain", "no\n"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\nno\n");
}

}  // namespace
}  // namespace proxyengine
