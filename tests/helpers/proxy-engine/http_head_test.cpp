// HTTP heads as the proxy meets them: requests from clients, responses from
// origins, the authority and URI forms, and the rewriting of both on the way.

#include <gtest/gtest.h>

#include <string>

#include "helpers/proxy-engine/http_head.h"
#include "helpers/proxy-engine/response_head_filter.h"

namespace proxyengine {
namespace {

using namespace std::string_literals;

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
    const HttpHeadResult result = ParseHttpRequestHead(c.bytes + "body bytes");
    ASSERT_EQ(result.status, ParseStatus::Done) << result.error;
    EXPECT_EQ(result.consumed, c.bytes.size());
    EXPECT_EQ(result.head.first, c.method);
    EXPECT_EQ(result.head.second, c.target);
    EXPECT_EQ(result.head.third, c.version);
    EXPECT_EQ(result.head.headers.size(), c.headers);
  }
  const HttpHeadResult result = ParseHttpRequestHead("GET / HTTP/1.1\r\nX-A:  b  \r\nx-a: c\r\n\r\n");
  ASSERT_NE(result.head.Find("X-A"), nullptr);
  EXPECT_EQ(*result.head.Find("x-A"), "b");
}

TEST(HttpRequestHeadTest, RefusesBadRequestsWithAStatus) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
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
    EXPECT_EQ(result.status, ParseStatus::Invalid);
    EXPECT_EQ(result.errorStatus, c.status);
    EXPECT_FALSE(result.error.empty());
  }
}

TEST(HttpRequestHeadTest, WaitsForTheEmptyLine) {
  const std::string head = "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n";
  for (size_t length = 0; length < head.size(); ++length) {
    EXPECT_EQ(ParseHttpRequestHead(head.substr(0, length)).status, ParseStatus::NeedMore) << length;
  }
}

TEST(HttpAddressTest, ParsesAuthoritiesAndUris) {
  struct Case {
    const char* text;
    bool uri;  // an absolute URI, else an authority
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

TEST(HttpAddressTest, PercentDecodingTakesEscapesAsBytes) {
  EXPECT_EQ(PercentDecode("https%3A%2F%2Fa.example%2Fx%3Fy%3D%C3%A9"), "https://a.example/x?y=\xC3\xA9");
  EXPECT_EQ(PercentDecode("plain"), "plain");
  EXPECT_EQ(PercentDecode("broken%2"), std::nullopt);
  EXPECT_EQ(PercentDecode("broken%zz"), std::nullopt);
}

TEST(HttpRewriteTest, TheOriginGetsOneExchangeWithoutHopByHopHeaders) {
  const HttpHeadResult request = ParseHttpRequestHead(
      "POST http://origin.example:8080/form?a=1 HTTP/1.1\r\n"
      "Host: elsewhere.example\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive, X-Private\r\n"
      "X-Private: secret\r\nProxy-Authorization: Basic abc\r\nKeep-Alive: 300\r\n"
      "Content-Length: 3\r\nTransfer-Encoding: identity\r\nAccept: text/html\r\n\r\n");
  ASSERT_EQ(request.status, ParseStatus::Done);
  const std::optional<AbsoluteHttpUri> uri = ParseAbsoluteHttpUri(request.head.second);
  ASSERT_TRUE(uri);
  EXPECT_EQ(SerializeHttpHead(OriginRequestHead(request.head, *uri)),
            "POST /form?a=1 HTTP/1.1\r\nHost: origin.example:8080\r\nContent-Length: 3\r\n"
            "Transfer-Encoding: identity\r\nAccept: text/html\r\nConnection: close\r\n\r\n");
}

TEST(HttpRewriteTest, ResponseHeadsAreRewrittenAndTheBodyPassesUntouched) {
  struct Case {
    const char* name;
    std::string fromOrigin;
    std::string toClient;
  };
  const Case cases[] = {
      {"a final head", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: 5\r\nContent-Length: 4\r\n\r\nbody",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody"},
      {"an interim head first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"no reason phrase", "HTTP/1.0 204\r\n\r\n", "HTTP/1.0 204 \r\nConnection: close\r\n\r\n"},
      {"a body that looks like a head", "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 500 X\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nHTTP/1.1 500 X\r\nConnection: keep-alive\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte at a time: the split must not matter.
    for (const size_t step : {c.fromOrigin.size(), size_t{1}}) {
      ResponseHeadFilter filter;
      std::string toClient;
      ParseStatus status = ParseStatus::NeedMore;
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
  const std::vector<std::string> answers = {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n",
                                            "HTTP/1.1 200OK\r\n\r\n",
                                            "HTTP/1.1 200 OK\r\n" + std::string(kMaxHttpHeadBytes, 'x')};
  for (const std::string& answer : answers) {
    ResponseHeadFilter filter;
    std::string toClient;
    EXPECT_EQ(filter.Feed(answer, toClient), ParseStatus::Invalid) << answer.substr(0, 30);
    EXPECT_TRUE(toClient.empty());
  }
}

TEST(HttpRewriteTest, SimpleResponsesCarryTheirLength) {
  EXPECT_EQ(HttpSimpleResponse(502, "text/plain", "no\n"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\nno\n");
}

}  // namespace
}  // namespace proxyengine
