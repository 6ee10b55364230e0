// HTTPSRequest's proxy choice, shown through a real tinyproxy, and its fail-over
// through a URL proxy, shown through a small URL proxy of the test's own.

#include <gtest/gtest.h>

#include <memory>

#include "threads/stop_signal.h"
#include "net/https_request.h"
#include "net/url_proxy_provider.h"
#include "tests/net/test_certificate.h"
#include "tests/net/test_https_server.h"
#include "tests/net/test_proxies.h"
#include "tests/support/log_lines.h"
#include "tests/support/ports.h"
#include "tests/support/wait_for.h"
#include "encoding/encoding.h"

namespace nettest {
namespace {

using tovtest::LogLines;

// Dead is an address where nothing listens, so a request sent there fails instead of quietly going
// direct.
enum class Proxy { None, Tinyproxy, Dead };

TEST(HttpsRequestProxyTest, TheRequestGoesThroughTheProxyItsFlagChooses) {
  if (!Tinyproxy::Installed()) GTEST_SKIP() << "tinyproxy is not installed";
  const TestCertificate certificate = TestCertificate::Make("127.0.0.1");
  TestHttpsServer server(certificate);
  Tinyproxy tinyproxy;
  ASSERT_TRUE(tinyproxy.Started());
  const std::wstring deadProxy = L"127.0.0.1:" + std::to_wstring(tovtest::FreePort());
  // Captures by reference, as do the environment's callbacks below; they all stay valid because
  // each request lives within one pass of the loop.
  const auto address = [&](Proxy proxy) {
    return proxy == Proxy::Tinyproxy ? tinyproxy.Address()
           : proxy == Proxy::Dead    ? deadProxy
                                     : std::wstring();
  };

  struct Case {
    const char* name;
    bool useLocalProxy;
    Proxy tovrane;
    Proxy native;
    bool succeeds;
    bool throughTinyproxy;
  };
  // The two sides differ in every case, so taking the wrong one changes the result. In the third
  // case the user's proxy works but was not chosen, and the request must fail without falling back
  // to it. In the fourth the request succeeds and tinyproxy sees nothing, which shows that it went
  // direct.
  const Case cases[] = {
      {"the local proxy", true, Proxy::Tinyproxy, Proxy::Dead, true, true},
      {"the user's own proxy", false, Proxy::Dead, Proxy::Tinyproxy, true, true},
      {"the local proxy, which is down", true, Proxy::Dead, Proxy::Tinyproxy, false, false},
      {"no proxy of the user's", false, Proxy::Dead, Proxy::None, true, false},
  };
  const std::string target = "127.0.0.1:" + std::to_string(server.Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::Progress(c.name);
    // One tinyproxy serves all the cases and its list of targets keeps growing, so each case
    // compares against the count before its own request.
    const size_t connectsBefore = tinyproxy.ConnectTargets().size();
    HTTPSRequestEnvironment environment;
    environment.tovraneDefaultHttpsProxy = [&] { return address(c.tovrane); };
    environment.nativeDefaultHttpsProxy = [&] { return address(c.native); };
    HTTPSRequest request(environment);
    StopSignal signal;
    const LogLines mark;
    std::string response;
    EXPECT_EQ(request.MakeRequest(L"127.0.0.1", server.Port(), certificate.Base64(), L"/empty", response,
                                  {&signal, StopReason::All}, c.useLocalProxy),
              c.succeeds);
    // Only the chosen side decides what is logged as set. The first case logs {use: 1, set: 1},
    // the last {use: 0, set: 0}, as to_wstring turns a bool into 1 or 0.
    const bool proxySet = (c.useLocalProxy ? c.tovrane : c.native) != Proxy::None;
    EXPECT_EQ(mark.Count(L"DEBUG: HTTPSRequest::MakeRequestWithURLProxyOption: /empty; proxy: "
                         L"{use: " +
                         std::to_wstring(c.useLocalProxy) + L", set: " + std::to_wstring(proxySet) + L"}"),
              1);
    // tinyproxy writes its log line before it connects onwards.
    const std::vector<std::string> connects = tinyproxy.ConnectTargets();
    // This also holds for the failing case: a request that tinyproxy served by mistake would add a
    // target here.
    ASSERT_EQ(connects.size(), connectsBefore + (c.throughTinyproxy ? 1 : 0));
    if (c.throughTinyproxy) {
      EXPECT_EQ(connects.back(), target);
    }
  }
}

// A URL proxy as a provider hands it out.
class TestUrlProxy : public IUrlProxyProvider::IUrlProxy {
 public:
  // The server writes into a record it does not own, so the record must outlive this object.
  explicit TestUrlProxy(UrlProxyRecord& record) : server_(record) {}
  int HttpProxyPort() const override { return server_.Port(); }

 private:
  TestUrlProxyServer server_;
};

// What StartUrlProxy does: hand out a running proxy, throw an ordinary error, or throw the
// exception of a user's disconnect.
enum class Start { Serve, Fail, Stop };

class TestUrlProxyProvider : public IUrlProxyProvider {
 public:
  explicit TestUrlProxyProvider(Start behaviour) : behaviour_(behaviour) {}
  std::unique_ptr<IUrlProxy> StartUrlProxy(const StopCondition&) override {
    // Counted before the behaviour is chosen, so a start that throws counts too; the case with
    // Start::Fail expects 1.
    ++starts;
    if (behaviour_ == Start::Fail) throw std::runtime_error("tunnel-core did not start");
    if (behaviour_ == Start::Stop) throw StopSignal::UserDisconnectException();
    return std::make_unique<TestUrlProxy>(record);
  }

  int starts = 0;
  // Kept here and not in the proxy, because the tests read its targets, last port and running
  // count after the request has let the proxy go.
  UrlProxyRecord record;

 private:
  Start behaviour_;
};

// Each case checks whether the URL proxy was started, what reached the server, and what the log
// says. A fail-over must deliver the same method, body and target as a direct request.
TEST(HttpsRequestProxyTest, FailsOverThroughTheUrlProxyWhenAllowed) {
  const TestCertificate certificate = TestCertificate::Make("127.0.0.1");
  TestHttpsServer server(certificate);
  const std::wstring deadProxy = L"127.0.0.1:" + std::to_wstring(tovtest::FreePort());

  struct Case {
    const char* name;
    bool directBlocked;
    bool failover;
    std::string pin;
    Start start;
    bool succeeds;
    int starts;
    std::wstring line;
  };
  // The starts column tells apart failures that look alike from outside: without permission the
  // provider is not asked at all (0), while a failed start and a pinned request both get as far as
  // asking it (1). The pin is harmless when the direct way works, as the second case shows.
  const Case cases[] = {
      {"direct blocked: repeated through the URL proxy", true, true, "", Start::Serve, true, 1,
       L"DEBUG: HTTPSRequest::MakeRequest:317 - failing over to URL proxy"},
      {"direct works: no URL proxy", false, true, certificate.Base64(), Start::Serve, true, 0, L""},
      {"fail-over not allowed", true, false, "", Start::Serve, false, 0, L""},
      {"the URL proxy does not start", true, true, "", Start::Fail, false, 1,
       L"DEBUG: Failed to start URL proxy"},
      {"a pinned request cannot be checked through it", true, true, certificate.Base64(), Start::Serve, false,
       1, L"WinHttpQueryOption failed (95)"},
  };
  // The query carries a made-up secret, so that the test can check both that the server receives
  // it and that the log does not.
  const std::wstring path = L"/echo?client_session_id=AB&server_secret=S3CR3T";
  const std::wstring origin = L"https://127.0.0.1:" + std::to_wstring(server.Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::Progress(c.name);
    TestUrlProxyProvider provider(c.start);
    HTTPSRequestEnvironment environment;
    // The request is made with the local proxy flag on, so a dead address here is what blocks the
    // direct way.
    environment.tovraneDefaultHttpsProxy = [&] { return c.directBlocked ? deadProxy : std::wstring(); };
    environment.urlProxyProvider = &provider;
    HTTPSRequest request(environment);
    StopSignal signal;
    const LogLines mark;
    // The server is shared by all the cases and keeps its requests, hence the count before this
    // one.
    const size_t requestsBefore = server.Requests().size();
    const std::string body = "payload";
    std::string response;
    EXPECT_EQ(
        request.MakeRequest(L"127.0.0.1", server.Port(), c.pin, path, response, {&signal, StopReason::All},
                            true, c.failover, L"Content-Type: text/plain", body.data(), body.size(), L"PUT"),
        c.succeeds);
    EXPECT_EQ(provider.starts, c.starts);
    EXPECT_EQ(provider.record.running, 0) << "the URL proxy outlived the request";
    if (!c.line.empty()) {
      EXPECT_EQ(mark.Count(c.line), 1);
    }
    // Checked before the failing cases leave the loop, so the secret must stay out of the log on
    // error paths as well.
    for (const std::wstring& line : mark.Lines()) {
      EXPECT_EQ(line.find(L"S3CR3T"), std::wstring::npos) << WStringToUTF8(line);
    }
    if (!c.succeeds) {
      // Even the pinned case, whose URL proxy did start, must not have sent a request through it.
      EXPECT_TRUE(provider.record.Targets().empty());
      continue;
    }
    EXPECT_NE(response.find("\"method\":\"PUT\""), std::string::npos) << response;
    EXPECT_NE(response.find("\"body\":\"payload\""), std::string::npos) << response;
    const std::vector<RecordedRequest> requests = server.Requests();
    // Exactly one more request: the blocked first attempt must not have reached the server, and
    // the repeat must not arrive twice.
    ASSERT_EQ(requests.size(), requestsBefore + 1);
    EXPECT_EQ(requests.back().target, WStringToUTF8(path));
    if (c.starts == 0) continue;
    const std::wstring port = std::to_wstring(provider.record.lastPort);
    // The URL proxy gets the whole original URL, query included, encoded as one path element after
    // /direct/.
    EXPECT_EQ(provider.record.Targets(),
              std::vector<std::string>{WStringToUTF8(L"/direct/" + UrlEncode(origin + path))});
    EXPECT_EQ(mark.Count(L"DEBUG: Using URL proxy port " + port), 1);
    // The log shows the same URL unencoded and cut before the query: /echo?client_session_id=...
    // becomes /echo.
    EXPECT_EQ(mark.Count(L"DEBUG: HTTPSRequest::MakeRequestWithURLProxyOption: /direct/" + origin +
                         L"/echo; proxy: {use: 1, set: 0}"),
              1);
  }
}

TEST(HttpsRequestProxyTest, StopWhileTheUrlProxyStartsIsPassedOn) {
  const TestCertificate certificate = TestCertificate::Make("127.0.0.1");
  TestHttpsServer server(certificate);
  TestUrlProxyProvider provider(Start::Stop);
  HTTPSRequestEnvironment environment;
  // The first attempt has to fail, or the request would succeed without asking the provider and
  // nothing would be thrown.
  environment.tovraneDefaultHttpsProxy = [] { return L"127.0.0.1:" + std::to_wstring(tovtest::FreePort()); };
  environment.urlProxyProvider = &provider;
  HTTPSRequest request(environment);
  StopSignal signal;
  std::string response;
  // Unlike an ordinary start error, which makes MakeRequest return false, a stop has to reach the
  // caller as the same exception type. The last argument allows the fail-over, without which
  // StartUrlProxy would not be called.
  EXPECT_THROW(request.MakeRequest(L"127.0.0.1", server.Port(), "", L"/empty", response,
                                   {&signal, StopReason::All}, true, true),
               StopSignal::UserDisconnectException);
}

}  // namespace
}  // namespace nettest
