// The proxy engine in this process with the direct dialer: real clients through
// both ports to a real origin, and bad clients that must get an answer on their
// own connection and nothing worse.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <thread>

#include "helpers/proxy-engine/proxy_listener.h"
#include "tests/helpers/proxy-engine/proxy_test_support.h"
#include "tests/support/ports.h"
#include "tests/support/wait_for.h"

namespace proxyengine {
namespace {

using namespace std::string_literals;

using helpertest::FetchThroughProxy;
using helpertest::Origin;
using helpertest::ProxyKind;
using helpertest::RawClient;

// Answers origin-form requests with 201 and what it was given.
class EchoHandler final : public IOriginFormHandler {
 public:
  void Handle(const HttpHead& request, std::string body, Respond respond) override {
    respond({201, "text/plain", request.first + " " + request.second + " " + body});
  }
};

// The engine with the echoing handler for origin-form requests.
class Engine : public helpertest::EngineOnThread {
 public:
  explicit Engine(std::chrono::milliseconds negotiationTimeout = std::chrono::seconds(30),
                  bool withOriginFormHandler = false)
      : EngineOnThread(Options{negotiationTimeout, withOriginFormHandler ? &echo_ : nullptr}) {}

 private:
  // Stateless and outliving every engine, so one serves them all.
  static inline EchoHandler echo_;
};

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) bytes += static_cast<char>(value);
  return bytes;
}

TEST(ProxyEngineTest, CarriesRequestsThroughEveryProtocol) {
  Origin origin;
  Engine engine;
  const std::string upload(300 * 1024, 'u');
  struct Case {
    const char* name;
    ProxyKind kind;
    int port;
  };
  const Case cases[] = {
      {"SOCKS5", ProxyKind::Socks5, engine.SocksPort()},
      {"HTTP absolute URI", ProxyKind::HttpForward, engine.HttpPort()},
      {"HTTP CONNECT", ProxyKind::HttpConnect, engine.HttpPort()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto small = FetchThroughProxy(c.kind, c.port, origin.Url("/small"));
    EXPECT_EQ(small.status, 200) << small.error;
    EXPECT_EQ(small.body, "small body");
    auto big = FetchThroughProxy(c.kind, c.port, origin.Url("/big"));
    EXPECT_EQ(big.status, 200) << big.error;
    EXPECT_TRUE(big.body == Origin::BigBody()) << big.body.size();
    auto echo = FetchThroughProxy(c.kind, c.port, origin.Url("/echo"), upload);
    EXPECT_EQ(echo.status, 200) << echo.error;
    EXPECT_TRUE(echo.body == upload) << echo.body.size();
    auto missing = FetchThroughProxy(c.kind, c.port, origin.Url("/status/404"));
    EXPECT_EQ(missing.status, 404) << missing.error;
    EXPECT_EQ(missing.body, "status 404");
  }
}

TEST(ProxyEngineTest, BadRequestsGetAnAnswerOnTheirOwnConnectionOnly) {
  Origin origin;
  Engine engine;
  const std::string greeting = Bytes({5, 1, 0});
  const std::string accepted = Bytes({5, 0});
  const int closed = tovtest::FreePort();
  struct Case {
    const char* name;
    bool socks;
    std::string request;
    std::string answerStart;
  };
  const Case cases[] = {
      {"HTTP on the SOCKS port", true, "GET / HTTP/1.1\r\n\r\n", ""},
      {"a SOCKS4 request", true, Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), ""},
      {"only user name and password offered", true, Bytes({5, 1, 2}), Bytes({5, 0xFF})},
      {"a domain name of length 0", true, greeting + Bytes({5, 1, 0, 3, 0, 0, 80}), accepted + Bytes({5, 1})},
      {"BIND", true, greeting + Bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), accepted + Bytes({5, 7})},
      {"an unknown address type", true, greeting + Bytes({5, 1, 0, 7, 0}), accepted + Bytes({5, 8})},
      {"a refused destination", true, greeting + Bytes({5, 1, 0, 1, 127, 0, 0, 1, closed >> 8, closed & 0xFF}),
       accepted + Bytes({5, 5})},
      {"garbage on the HTTP port", false, "\x16\x03\x01\x00\xa5\x01\x00\x00\r\n\r\n"s, "HTTP/1.1 400 "},
      {"an over-long header", false, "GET http://a/ HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a'),
       "HTTP/1.1 431 "},
      {"an origin-form request", false, "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
      {"an https URI", false, "GET https://a/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"CONNECT without a port", false, "CONNECT a.example HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"CONNECT to a refused port", false, "CONNECT 127.0.0.1:" + std::to_string(closed) + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 502 "},
  };
  // Another client in the middle of a download must not notice any of it.
  RawClient bystander(engine.HttpPort());
  ASSERT_TRUE(bystander.Send("CONNECT 127.0.0.1:" + std::to_string(origin.Port()) + " HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(bystander.Read(39), "HTTP/1.1 200 Connection established\r\n\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(c.socks ? engine.SocksPort() : engine.HttpPort());
    ASSERT_TRUE(client.Send(c.request));
    const std::optional<std::string> answer = client.ReadToEnd();
    ASSERT_TRUE(answer) << "the connection was not closed";
    EXPECT_EQ(answer->substr(0, c.answerStart.size()), c.answerStart);
    if (c.answerStart.empty()) {
      EXPECT_TRUE(answer->empty());
    }
  }
  ASSERT_TRUE(bystander.Send("GET /small HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n"));
  const std::optional<std::string> answer = bystander.ReadToEnd();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("small body"), std::string::npos) << *answer;
}

TEST(ProxyEngineTest, AClientThatNamesNoDestinationIsDropped) {
  Engine engine(std::chrono::milliseconds(300));
  for (const int port : {engine.SocksPort(), engine.HttpPort()}) {
    RawClient idle(port);
    RawClient halfway(port);
    ASSERT_TRUE(halfway.Send(port == engine.SocksPort() ? Bytes({5, 1}) : "GET http://a/ HTTP/1.1\r\n"));
    EXPECT_TRUE(idle.ReadToEnd(std::chrono::seconds(20)));
    EXPECT_TRUE(halfway.ReadToEnd(std::chrono::seconds(20)));
  }
}

TEST(ProxyEngineTest, HalfClosesTravelBothWays) {
  helpertest::CountingOrigin origin;
  const int port = origin.Port();
  Engine engine;
  RawClient client(engine.SocksPort());
  ASSERT_TRUE(client.Send(Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xFF})));
  EXPECT_EQ(client.Read(12), Bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(client.Send(std::string(100000, 'x')));
  client.ShutdownSend();
  EXPECT_EQ(client.ReadToEnd(), "got 100000");
}

TEST(ProxyEngineTest, OriginFormRequestsReachTheHandlerWithTheirBody) {
  Engine engine(std::chrono::seconds(30), true);
  struct Case {
    const char* name;
    std::string request;
    std::string answerStart;
    std::string answerEnd;
  };
  const Case cases[] = {
      {"a GET", "GET /direct/x HTTP/1.1\r\n\r\n", "HTTP/1.1 201 ", "GET /direct/x "},
      {"a POST", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 201 ", "POST /p hello"},
      {"a POST that waits to be asked", "POST /p HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 ", "POST /p ok"},
      {"a chunked body", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "HTTP/1.1 411 ", ""},
      {"a length that is no number", "POST /p HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"a body too large", "POST /p HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 413 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(engine.HttpPort());
    ASSERT_TRUE(client.Send(c.request));
    if (c.request.find("100-continue") != std::string::npos) {
      EXPECT_EQ(client.Read(25), "HTTP/1.1 100 Continue\r\n\r\n");
      ASSERT_TRUE(client.Send("ok"));
    }
    const std::optional<std::string> answer = client.ReadToEnd();
    ASSERT_TRUE(answer);
    const std::string whole = (c.request.find("100-continue") != std::string::npos ? "HTTP/1.1 100 Continue\r\n\r\n" : "") + *answer;
    EXPECT_EQ(whole.substr(0, c.answerStart.size()), c.answerStart) << whole;
    if (!c.answerEnd.empty()) {
      ASSERT_GE(whole.size(), c.answerEnd.size());
      EXPECT_EQ(whole.substr(whole.size() - c.answerEnd.size()), c.answerEnd) << whole;
    }
  }
}

TEST(ProxyEngineTest, ClosingAListenerEndsItsConnectionsAndFreesThePort) {
  Origin origin;
  auto engine = std::make_unique<Engine>();
  const int port = engine->HttpPort();
  RawClient client(port);
  ASSERT_TRUE(client.Send("CONNECT 127.0.0.1:" + std::to_string(origin.Port()) + " HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(client.Read(39), "HTTP/1.1 200 Connection established\r\n\r\n");
  engine.reset();
  EXPECT_TRUE(client.ReadToEnd(std::chrono::seconds(10)));
  EXPECT_FALSE(helpertest::IsListening(port));
}

}  // namespace
}  // namespace proxyengine
