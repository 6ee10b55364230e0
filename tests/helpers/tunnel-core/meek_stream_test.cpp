// The HTTP-carried tunnel against the relay's meek endpoint on loopback: the
// stream's round trips over plain HTTP and HTTPS, the relay answering anything
// but its own sessions as a plain web server, sessions that time out and
// cookies that cannot start a second one, the pump's idle back-off, and the
// tunnel-core program's tunnel over each unfronted protocol.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/meek_wire.h"
#include "encoding/encoding.h"
#include "helpers/tunnel-core/meek_stream.h"
#include "tests/helpers/proxy-engine/proxy_test_support.h"
#include "tests/helpers/tunnel-core/tunnel_test_support.h"
#include "tests/support/relay_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_for.h"

namespace helpertest {
namespace {

using namespace std::chrono_literals;
using tovtest::RelayOptions;
using tovtest::RelayProcess;
using tunnelcore::TunnelProtocol;

struct HttpAnswer {
  long status = 0;
  std::string headers;
  std::string body;
};

size_t Append(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One request as any web client would make it; HTTPS without verification.
HttpAnswer Request(const std::string& url, const std::string& method, const std::string& cookie = {},
                   const std::string& body = {}) {
  HttpAnswer answer;
  CURL* easy = curl_easy_init();
  curl_slist* headers = cookie.empty() ? nullptr : curl_slist_append(nullptr, ("Cookie: " + cookie).c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Append);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer.headers);
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return answer;
}

meek::CookieKeyPair RelayCookieKeys() {
  meek::CookieKeyPair keys;
  std::string privateText;
  std::ifstream(TOV_RELAY_MEEK_PRIVATE_KEY_FILE) >> privateText;
  keys.privateKey = Base64Decode(privateText);
  keys.publicKey = meek::CookiePublicKeyOf(keys.privateKey);
  return keys;
}

std::string CookieFor(const meek::SessionSecrets& secrets, const std::string& publicKey,
                      const std::string& keyword = tovtest::kRelayMeekObfuscatedKey) {
  return "sid=" + meek::MakeCookieValue(secrets, publicKey, keyword);
}

// What arrives on the descriptor until the predicate holds or time runs out.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& enough) {
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!enough(bytes) && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) != 1) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return bytes;
}

class MeekStreamTest : public testing::TestWithParam<TunnelProtocol> {
 protected:
  void SetUp() override { ASSERT_TRUE(meek::Initialize()); }
};

INSTANTIATE_TEST_SUITE_P(Unfronted, MeekStreamTest,
                         testing::Values(TunnelProtocol::UnfrontedMeek, TunnelProtocol::UnfrontedMeekHttps),
                         [](const auto& info) {
                           return info.param == TunnelProtocol::UnfrontedMeek ? "Http" : "Https";
                         });

// The SSH endpoint greets first; it answers a client's banner with its key
// exchange, so bytes that come back after ours have made the round trip.
TEST_P(MeekStreamTest, CarriesTheSshConversationBothWays) {
  RelayProcess relay({});
  ASSERT_GT(relay.MeekPort(), 0) << relay.Output();
  std::string error;
  const ServerEntry entry = relay.MeekEntry({tunnelcore::ProtocolName(GetParam())});
  std::optional<tunnelcore::MeekEndpoint> endpoint = tunnelcore::MeekEndpointFor(entry, GetParam(), error);
  ASSERT_TRUE(endpoint) << error;
  tunnelcore::MeekStream stream(*endpoint, std::nullopt);
  const int fd = stream.Open([] { return false; }, error);
  ASSERT_GE(fd, 0) << error;
  std::thread pump([&] { stream.Pump(); });

  const std::string greeting =
      ReadUntil(fd, [](const std::string& b) { return b.find("\r\n") != std::string::npos; });
  ASSERT_TRUE(greeting.starts_with("SSH-2.0-")) << greeting;
  const size_t bannerEnd = greeting.find("\r\n") + 2;
  const std::string ours = "SSH-2.0-meek_test\r\n";
  ASSERT_EQ(::write(fd, ours.data(), ours.size()), static_cast<ssize_t>(ours.size()));
  // A key exchange packet: length, padding length, then message 20.
  const std::string kex = greeting.substr(bannerEnd) + ReadUntil(fd, [&](const std::string& b) {
                            return greeting.size() - bannerEnd + b.size() > 6;
                          });
  ASSERT_GT(kex.size(), 6u) << kex;
  EXPECT_EQ(kex[5], 20) << kex;

  stream.Stop();
  pump.join();
  // The pump's end shuts down: the SSH side sees the end of its stream.
  EXPECT_EQ(ReadUntil(fd, [](const std::string&) { return false; }).size(), 0u);
  ::close(fd);
}

TEST_P(MeekStreamTest, AnswersAnythingButItsSessionsAsAPlainWebServer) {
  RelayProcess relay({});
  ASSERT_GT(relay.MeekPort(), 0) << relay.Output();
  const std::string scheme = GetParam() == TunnelProtocol::UnfrontedMeek ? "http" : "https";
  const std::string url = scheme + "://127.0.0.1:" + std::to_string(relay.MeekPort()) + "/";
  const meek::CookieKeyPair keys = RelayCookieKeys();
  const meek::SessionSecrets secrets = meek::MakeSessionSecrets();
  meek::SessionSecrets old = meek::MakeSessionSecrets();
  old.madeAt -= 3600;

  const HttpAnswer plain = Request(url, "GET");
  EXPECT_EQ(plain.status, 404);
  EXPECT_NE(plain.body.find("404 Not Found"), std::string::npos) << plain.body;
  const struct {
    const char* what;
    std::string path, method, cookie;
  } probes[] = {
      {"another path", "index.html", "GET", ""},
      {"a POST without a cookie", "", "POST", ""},
      {"a cookie of a web site", "", "POST", "session=3f2a9c1b7d4e8f60a1b2c3d4e5f60718"},
      {"a cookie for another key", "", "POST", CookieFor(secrets, meek::MakeCookieKeyPair().publicKey)},
      {"a cookie with another keyword", "", "POST", CookieFor(secrets, keys.publicKey, "another keyword")},
      {"a cookie made an hour ago", "", "POST", CookieFor(old, keys.publicKey)},
      {"a good cookie with a GET", "", "GET", CookieFor(secrets, keys.publicKey)},
  };
  for (const auto& probe : probes) {
    const HttpAnswer answer = Request(url + probe.path, probe.method, probe.cookie);
    EXPECT_EQ(answer.status, plain.status) << probe.what;
    EXPECT_EQ(answer.headers, plain.headers) << probe.what;
    EXPECT_EQ(answer.body, plain.body) << probe.what;
  }

  // The relay's own cookie opens a session, whose answers are masked.
  const HttpAnswer session = Request(url, "POST", CookieFor(secrets, keys.publicKey));
  ASSERT_EQ(session.status, 200);
  std::string greeting = session.body;
  EXPECT_FALSE(greeting.starts_with("SSH-"));
  meek::StreamMask(secrets.streamKey, meek::StreamMask::Direction::Down)
      .Apply(greeting.data(), greeting.size());
  EXPECT_TRUE(greeting.starts_with("SSH-2.0-")) << greeting;
}

TEST_F(MeekStreamTest, IdleSessionsEndAndTheirCookiesStartNoOther) {
  RelayOptions options;
  options.adjust = [](Json::Value& config) { config["meek"]["idle_timeout_seconds"] = 1; };
  RelayProcess relay(options);
  ASSERT_GT(relay.MeekPort(), 0) << relay.Output();
  const std::string url = "http://127.0.0.1:" + std::to_string(relay.MeekPort()) + "/";
  const std::string cookie = CookieFor(meek::MakeSessionSecrets(), RelayCookieKeys().publicKey);
  ASSERT_EQ(Request(url, "POST", cookie).status, 200);
  ASSERT_EQ(Request(url, "POST", cookie).status, 200);
  EXPECT_TRUE(tovtest::WaitFor([&] { return Request(url, "POST", cookie).status == 404; }, 20s, 200ms));
  EXPECT_EQ(Request(url, "POST", cookie).status, 404);
}

TEST(MeekPollScheduleTest, WaitsDoubleWhileIdleAndVanishWhenBytesMove) {
  tunnelcore::MeekPollSchedule schedule;
  std::vector<long> waits;
  for (bool moved : {false, false, false, false, false, false, false, false, true, false, true, true}) {
    waits.push_back(static_cast<long>(schedule.After(moved).count()));
  }
  EXPECT_EQ(waits, (std::vector<long>{100, 200, 400, 800, 1600, 3200, 5000, 5000, 0, 100, 0, 0}));
}

// A server that answers every POST with an empty 200 and notes when each came.
class IdleServer {
 public:
  IdleServer() {
    server_.Post("/", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard<std::mutex> lock(mutex_);
      bodies_.push_back(request.body);
      response.set_content("", "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~IdleServer() {
    server_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

TEST(MeekStreamIdleTest, AnIdleStreamPollsSeldomUntilItHasBytesToSend) {
  ASSERT_TRUE(meek::Initialize());
  IdleServer server;
  tunnelcore::MeekEndpoint endpoint;
  endpoint.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  endpoint.peerAddress = "127.0.0.1";
  endpoint.cookiePublicKey = meek::MakeCookieKeyPair().publicKey;
  endpoint.obfuscatedKey = "keyword";
  tunnelcore::MeekStream stream(endpoint, std::nullopt);
  std::string error;
  const int fd = stream.Open([] { return false; }, error);
  ASSERT_GE(fd, 0) << error;
  std::thread pump([&] { stream.Pump(); });

  // Without the back-off an idle stream would ask at the server's pace, hundreds of times.
  std::this_thread::sleep_for(3500ms);
  const size_t idleRequests = server.Bodies().size();
  EXPECT_GE(idleRequests, 3u);
  EXPECT_LE(idleRequests, 8u);
  // A byte to send does not wait out the back-off.
  ASSERT_EQ(::write(fd, "x", 1), 1);
  // The server sees the masked byte, so the body only has its length to show.
  const auto sentOne = [&] {
    const std::vector<std::string> bodies = server.Bodies();
    return std::any_of(bodies.begin() + static_cast<long>(idleRequests), bodies.end(),
                       [](const std::string& body) { return body.size() == 1; });
  };
  EXPECT_TRUE(tovtest::WaitFor(sentOne, 1500ms));
  stream.Stop();
  pump.join();
  ::close(fd);
}

// The tunnel-core program with a server that offers nothing but the protocol.
TEST_P(MeekStreamTest, TheTunnelCoreTunnelsOverIt) {
  Origin origin;
  RelayProcess relay({});
  ASSERT_GT(relay.MeekPort(), 0) << relay.Output();
  const char* protocol = tunnelcore::ProtocolName(GetParam());
  TunnelCoreRun run(NormalConfig(), std::vector<ServerEntry>{relay.MeekEntry({protocol, "handshake"})});
  const std::optional<Json::Value> active = run.WaitForNotice("ActiveTunnel");
  ASSERT_TRUE(active) << run.Output();
  EXPECT_EQ((*active)["protocol"], protocol);
  ASSERT_TRUE(run.WaitForNotice("Tunnels", 40s, [](const Json::Value& d) { return d["count"] == 1; }))
      << run.Output();
  const FetchOutcome small = FetchThroughProxy(ProxyKind::Socks5, run.SocksPort(), origin.Url("/small"));
  EXPECT_EQ(small.body, "small body") << small.error;
  const FetchOutcome big = FetchThroughProxy(ProxyKind::HttpConnect, run.HttpPort(), origin.Url("/big"));
  EXPECT_EQ(big.body.size(), Origin::kBigSize) << big.error;
  EXPECT_TRUE(big.body == Origin::BigBody());
}

}  // namespace
}  // namespace helpertest
