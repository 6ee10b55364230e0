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
  // Answers before it returns, in the caller's thread. Single spaces join the three parts, so an
  // empty body leaves a blank at the end, as in "GET /direct/x ".
  void Handle(const HttpHead& request, std::string body, Respond respond) override {
    respond({201, "text/plain", request.first + " " + request.second + " " + body});
  }
};

// The engine with the echoing handler for origin-form requests.
class Engine : public helpertest::EngineOnThread {
 public:
  // Without the handler the engine gets a null pointer and answers origin-form requests with 400.
  // Since echo_ is static, its address can be passed to the base class before any member of Engine
  // is constructed.
  explicit Engine(std::chrono::milliseconds negotiationTimeout = std::chrono::seconds(30),
                  bool withOriginFormHandler = false)
      : EngineOnThread(Options{negotiationTimeout, withOriginFormHandler ? &echo_ : nullptr}) {}

 private:
  // Stateless and outliving every engine, so one serves them all.
  static inline EchoHandler echo_;
};

// Takes ints so that callers can write 0xFF or half of a port without a cast. Each value is cut to
// one byte, so a port must be split first: 8080 becomes 31 and 144. Zero bytes are kept, which a
// plain string literal would not ensure.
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
    // Compared inside EXPECT_TRUE, so that a mismatch prints the size and not the whole body.
    EXPECT_TRUE(big.body == Origin::BigBody()) << big.body.size();
    // The fourth argument is the request body. The origin sends it back, so one comparison covers
    // 307200 bytes in each direction.
    auto echo = FetchThroughProxy(c.kind, c.port, origin.Url("/echo"), upload);
    EXPECT_EQ(echo.status, 200) << echo.error;
    EXPECT_TRUE(echo.body == upload) << echo.body.size();
    // An error status of the origin must arrive as the origin sent it, body included, and not be
    // replaced by an answer of the proxy.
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
  // A port with no listener, so that connecting to it is refused. One SOCKS row and one CONNECT
  // row use it as their destination.
  const int closed = tovtest::FreePort();
  struct Case {
    const char* name;
    bool socks;
    std::string request;
    // An empty string means that the connection must close without sending a byte.
    std::string answerStart;
  };
  // The SOCKS rows send greeting and request in one piece, so the engine must keep what follows
  // the greeting. The answer is then the accepted method {5, 0} and a reply whose second byte
  // gives the cause: 5 for a refused connection, 7 for an unsupported command, 8 for an unknown
  // address type. The over-long header never ends its head, so its 431 cannot depend on the empty
  // line.
  const Case cases[] = {
      {"HTTP on the SOCKS port", true, "GET / HTTP/1.1\r\n\r\n", ""},
      {"a SOCKS4 request", true, Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), ""},
      {"only user name and password offered", true, Bytes({5, 1, 2}), Bytes({5, 0xFF})},
      {"a domain name of length 0", true, greeting + Bytes({5, 1, 0, 3, 0, 0, 80}), accepted + Bytes({5, 1})},
      {"BIND", true, greeting + Bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), accepted + Bytes({5, 7})},
      {"an unknown address type", true, greeting + Bytes({5, 1, 0, 7, 0}), accepted + Bytes({5, 8})},
      {"a refused destination", true,
       greeting + Bytes({5, 1, 0, 1, 127, 0, 0, 1, closed >> 8, closed & 0xFF}), accepted + Bytes({5, 5})},
      {"garbage on the HTTP port", false, "\x16\x03\x01\x00\xa5\x01\x00\x00\r\n\r\n"s, "HTTP/1.1 400 "},
      {"an over-long header", false, "GET http://a/ HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a'),
       "HTTP/1.1 431 "},
      {"an origin-form request", false, "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
      {"an https URI", false, "GET https://a/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"CONNECT without a port", false, "CONNECT a.example HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"CONNECT to a refused port", false,
       "CONNECT 127.0.0.1:" + std::to_string(closed) + " HTTP/1.1\r\n\r\n", "HTTP/1.1 502 "},
  };
  // Another client in the middle of a download must not notice any of it.
  RawClient bystander(engine.HttpPort());
  ASSERT_TRUE(bystander.Send("CONNECT 127.0.0.1:" + std::to_string(origin.Port()) + " HTTP/1.1\r\n\r\n"));
  // The reply is exactly 39 bytes long. Reading no more and no less leaves the stream at the first
  // byte of the tunnel.
  ASSERT_EQ(bystander.Read(39), "HTTP/1.1 200 Connection established\r\n\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(c.socks ? engine.SocksPort() : engine.HttpPort());
    ASSERT_TRUE(client.Send(c.request));
    const std::optional<std::string> answer = client.ReadToEnd();
    ASSERT_TRUE(answer) << "the connection was not closed";
    EXPECT_EQ(answer->substr(0, c.answerStart.size()), c.answerStart);
    // An empty answerStart matches the start of anything, so these rows need a check of their own
    // that nothing came.
    if (c.answerStart.empty()) {
      EXPECT_TRUE(answer->empty());
    }
  }
  // The tunnel was opened before the first bad client and is used only now, so it must have
  // survived all of them. "Connection: close" makes the origin end the stream, which lets
  // ReadToEnd return.
  ASSERT_TRUE(bystander.Send("GET /small HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n"));
  const std::optional<std::string> answer = bystander.ReadToEnd();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("small body"), std::string::npos) << *answer;
}

// An origin that breaks off, speaks another protocol or never stops ends only its
// own exchange, whatever the client does after the answer has begun.
TEST(ProxyEngineTest, AnOriginThatFailsEndsOnlyItsOwnExchange) {
  using Script = helpertest::ScriptedOrigin::Script;
  // Plays no part in the failing exchanges. It is fetched from at the end, to show that the engine
  // still works after them.
  Origin healthy;
  Engine engine;
  struct OriginCase {
    const char* name;
    Script script;
    std::string answerStart;
  };
  // Three of the origins never send a usable head, so the proxy can still answer 502 itself. The
  // endless body starts with a good head, and the 200 has already gone out when the trouble
  // begins.
  const OriginCase origins[] = {
      {"an origin that closes at once", Script::CloseAtOnce, "HTTP/1.1 502 "},
      {"an origin of another protocol", Script::OtherProtocol, "HTTP/1.1 502 "},
      {"an origin that sends noise without end", Script::EndlessNoise, "HTTP/1.1 502 "},
      {"an origin that sends a body without end", Script::EndlessBody, "HTTP/1.1 200 "},
  };
  enum class Then { SendsMore, HalfCloses, Closes };
  const std::pair<Then, const char*> thens[] = {
      {Then::SendsMore, "sends more"}, {Then::HalfCloses, "half-closes"}, {Then::Closes, "closes"}};
  // Four origins times three client behaviours make twelve exchanges, all on the same engine, so
  // damage left by one would show in a later one.
  for (const OriginCase& o : origins) {
    for (const auto& [then, thenName] : thens) {
      SCOPED_TRACE(std::string(o.name) + ", then the client " + thenName);
      helpertest::ScriptedOrigin origin(o.script);
      {
        // The inner scope closes the client before the wait on the origin below, which is about
        // what the proxy does once the client has gone.
        RawClient client(engine.HttpPort());
        ASSERT_TRUE(client.Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) +
                                "/ HTTP/1.1\r\nHost: o\r\n\r\n"));
        // Reads only the start of the answer. This makes sure that it has begun before the client
        // acts, and it works for the body without end as well.
        EXPECT_EQ(client.Read(o.answerStart.size()), o.answerStart);
        // Then::Closes has no branch, because leaving the scope is the close. With the endless
        // body that happens in the middle of the answer, with the other origins after it has
        // ended.
        if (then == Then::SendsMore) {
          EXPECT_TRUE(client.Send("GET /more HTTP/1.1\r\nHost: o\r\n\r\n"));
        }
        if (then == Then::HalfCloses) client.ShutdownSend();
        // The endless body is left out because reading to its end could not succeed.
        if (o.script != Script::EndlessBody) {
          EXPECT_TRUE(client.ReadToEnd()) << "the answer did not end";
        }
      }
      // Once the client has gone, the proxy lets go of the origin too.
      EXPECT_TRUE(tovtest::WaitFor([&] { return origin.Received().size() == 1; }, std::chrono::seconds(20)));
    }
  }
  const auto fetch = FetchThroughProxy(ProxyKind::HttpForward, engine.HttpPort(), healthy.Url("/small"));
  EXPECT_EQ(fetch.status, 200) << fetch.error;
  EXPECT_EQ(fetch.body, "small body");
}

// The origin gets the first request's head, rewritten, and its body framed as the
// proxy read it; nothing the client sends after that body, and no credentials
// meant for the proxy.
TEST(ProxyEngineTest, OnlyTheFirstRequestAndItsBodyReachTheOrigin) {
  helpertest::ScriptedOrigin origin(helpertest::ScriptedOrigin::Script::AnswerOk);
  Engine engine;
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(origin.Port()) + "\r\n";
  // A complete request with credentials that follows the first one in every row. None of its bytes
  // may show up at the origin.
  const std::string next =
      "GET " + url + "/next HTTP/1.1\r\n" + host + "Proxy-Authorization: Basic bmV4dA==\r\n\r\n";
  // Used as a body that reads like a request. Its Content-Length of 35 covers it exactly, so it
  // must arrive as body bytes, while the request right behind it must not arrive at all.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: o\r\n\r\n";
  // Sixteen bytes match the chunk size "010" in hexadecimal. The origin must see it as "10", which
  // shows that the size was parsed and not copied.
  const std::string sixteen = "0123456789abcdef";
  struct Case {
    const char* name;
    std::string request;
    std::string toOrigin;
  };
  const Case cases[] = {
      {"a pipelined second request",
       "GET " + url + "/first HTTP/1.1\r\n" + host +
           "Proxy-Authorization: Basic Zmlyc3Q=\r\nProxy-Connection: keep-alive\r\n\r\n" + next,
       "GET /first HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
      {"a body length named in Connection",
       "POST " + url + "/form HTTP/1.1\r\n" + host + "Connection: Content-Length, Host\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled + next,
       "POST /form HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(smuggled.size()) +
           "\r\nConnection: close\r\n\r\n" + smuggled},
      {"a chunked body with extensions and trailers",
       "POST " + url + "/up HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n010\r\n" + sixteen +
           "\r\n0\r\nX-Trailer: t\r\n\r\n" + next,
       "POST /up HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n10\r\n" + sixteen +
           "\r\n0\r\n\r\n"},
      {"a length given twice alike",
       "PUT " + url + "/put HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc" + next,
       "PUT /put HTTP/1.1\r\n" + host + "Content-Length: 3\r\nConnection: close\r\n\r\nabc"},
  };
  size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawClient client(engine.HttpPort());
      ASSERT_TRUE(client.Send(c.request));
      // The client sent two requests but gets one answer and then the end of the connection.
      EXPECT_EQ(client.ReadToEnd(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    }
    ++served;
    // The origin's record may lag behind the client's view, so wait for the count to rise.
    // Otherwise back() could give the previous row's request, or be called on an empty list in the
    // first row.
    ASSERT_TRUE(
        tovtest::WaitFor([&] { return origin.Received().size() == served; }, std::chrono::seconds(20)));
    EXPECT_EQ(origin.Received().back(), c.toOrigin);
  }
}

TEST(ProxyEngineTest, ARequestWhoseBodyCannotBeDelimitedSafelyIsRefused) {
  Origin origin;
  Engine engine;
  // The URL names a real origin, so a dial made before the framing is judged would succeed and be
  // recorded. The head is left open here, and each row adds the framing headers, the empty line
  // and some body.
  const std::string start = "POST " + origin.Url("/echo") + " HTTP/1.1\r\nHost: o\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"Content-Length: 5\r\nContent-Length: 40\r\n\r\nhello", "HTTP/1.1 400 "},
      {"Content-Length: 5, 40\r\n\r\nhello", "HTTP/1.1 400 "},
      {"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501 "},
  };
  for (const auto& [rest, answerStart] : cases) {
    SCOPED_TRACE(rest);
    RawClient client(engine.HttpPort());
    ASSERT_TRUE(client.Send(start + rest));
    const std::optional<std::string> answer = client.ReadToEnd();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->substr(0, answerStart.size()), answerStart) << *answer;
  }
  // Checked after all rows: each refusal must come before a connection to the origin is even
  // tried.
  EXPECT_TRUE(engine.Dialed().empty());
}

// An origin's interim answer reaches the client even when it comes alone: a
// client that waits for "100 Continue" sends its body only then.
TEST(ProxyEngineTest, AnInterimAnswerOfTheOriginReachesTheClient) {
  Origin origin;
  Engine engine;
  RawClient client(engine.HttpPort());
  // Announces five body bytes but holds them back, as a client does that waits to be asked for
  // them.
  ASSERT_TRUE(client.Send("POST " + origin.Url("/echo") +
                          " HTTP/1.1\r\nHost: o\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // These 25 bytes must come before the body is sent. If the proxy held them until the final head,
  // client and origin would wait for each other.
  ASSERT_EQ(client.Read(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("hello"));
  const std::optional<std::string> answer = client.ReadToEnd();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->substr(0, 13), "HTTP/1.1 200 ") << *answer;
  EXPECT_EQ(answer->substr(answer->size() - 5), "hello") << *answer;
}

TEST(ProxyEngineTest, AClientThatNamesNoDestinationIsDropped) {
  // The limit of 300 ms is far below the 20 s that the reads wait, and those are below the default
  // limit of 30 s. An engine that ignored the value given here would therefore fail the test.
  Engine engine(std::chrono::milliseconds(300));
  for (const int port : {engine.SocksPort(), engine.HttpPort()}) {
    RawClient idle(port);
    RawClient halfway(port);
    // Both starts are incomplete: {5, 1} announces one method without naming it, and the HTTP head
    // lacks its empty line. A client that has sent something must be dropped just like one that
    // has sent nothing.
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
  // Two bytes accept the method, and ten more report success with an all-zero IPv4 address and
  // port. Reading exactly 12 keeps the origin's answer apart from the handshake.
  EXPECT_EQ(client.Read(12), Bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(client.Send(std::string(100000, 'x')));
  // Ends only the sending direction. The end must travel to the origin, and the count must still
  // come back the other way, so a proxy that closed both directions at once would lose the answer.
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
  // Here a body must come with a length: a chunked one gets 411, although the proxy forwards
  // chunked bodies to origins. A length that is no number gives 400, and one that is too large
  // gives 413 without any of the body having been sent.
  const Case cases[] = {
      {"a GET", "GET /direct/x HTTP/1.1\r\n\r\n", "HTTP/1.1 201 ", "GET /direct/x "},
      {"a POST", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 201 ", "POST /p hello"},
      {"a POST that waits to be asked",
       "POST /p HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n",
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
    // Only the row with "Expect: 100-continue" holds its body back. It has to see the interim
    // answer before it sends the two bytes.
    if (c.request.find("100-continue") != std::string::npos) {
      EXPECT_EQ(client.Read(25), "HTTP/1.1 100 Continue\r\n\r\n");
      ASSERT_TRUE(client.Send("ok"));
    }
    const std::optional<std::string> answer = client.ReadToEnd();
    ASSERT_TRUE(answer);
    // The interim answer was already taken from the stream above, so it is put back in front. This
    // lets answerStart span both heads in that row.
    const std::string whole =
        (c.request.find("100-continue") != std::string::npos ? "HTTP/1.1 100 Continue\r\n\r\n" : "") +
        *answer;
    EXPECT_EQ(whole.substr(0, c.answerStart.size()), c.answerStart) << whole;
    if (!c.answerEnd.empty()) {
      // Guards the subtraction below, which would wrap around if the answer were shorter than the
      // expected end.
      ASSERT_GE(whole.size(), c.answerEnd.size());
      EXPECT_EQ(whole.substr(whole.size() - c.answerEnd.size()), c.answerEnd) << whole;
    }
  }
}

TEST(ProxyEngineTest, ClosingAListenerEndsItsConnectionsAndFreesThePort) {
  Origin origin;
  // Held by a pointer so that the engine can be destroyed while the client is still connected. The
  // port is copied out first because it is needed after that.
  auto engine = std::make_unique<Engine>();
  const int port = engine->HttpPort();
  RawClient client(port);
  ASSERT_TRUE(client.Send("CONNECT 127.0.0.1:" + std::to_string(origin.Port()) + " HTTP/1.1\r\n\r\n"));
  // Waits until the tunnel stands, so that the shutdown meets a live connection and not one still
  // being set up.
  ASSERT_EQ(client.Read(39), "HTTP/1.1 200 Connection established\r\n\r\n");
  engine.reset();
  // Only the end of the connection within ten seconds counts here, not what was read before it.
  EXPECT_TRUE(client.ReadToEnd(std::chrono::seconds(10)));
  EXPECT_FALSE(helpertest::IsListening(port));
}

}  // namespace
}  // namespace proxyengine
