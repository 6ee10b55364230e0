// The HTTPS client's fail-over through a URL proxy that a one-off connection over
// the catalogue's "CoreTransport" brings up. The test's "CoreTransport" runs a
// small URL proxy of its own when its server entry has no address, as the
// tunnel-core program does in URL-proxy mode.

#include "transports/url_proxy_provider.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/registry_functions.h"
#include "net/https_request.h"
#include "proxy/system_proxy_settings.h"
#include "tests/net/test_certificate.h"
#include "tests/net/test_https_server.h"
#include "tests/net/test_proxies.h"
#include "tests/support/log_lines.h"
#include "tests/support/ports.h"
#include "tests/support/wait_for.h"
#include "tests/transports/serving_transport.h"
#include "encoding/encoding.h"

namespace transportstest {
namespace {

using nettest::TestCertificate;
using nettest::TestHttpsServer;
using nettest::UrlProxyRecord;
using tovtest::LogLines;

TEST(UrlProxyProviderTest, AFailedRequestIsRepeatedThroughTheCoreTransportsUrlProxy) {
  const TestCertificate certificate = TestCertificate::Make("127.0.0.1");
  TestHttpsServer server(certificate);
  // A port that was just found free, with nothing listening on it, so the request through the
  // default proxy fails and the fail-over has to begin.
  const std::wstring deadProxy = L"127.0.0.1:" + std::to_wstring(tovtest::FreePort());
  const std::wstring path = L"/echo?server_secret=S3CR3T";
  const std::wstring origin = L"https://127.0.0.1:" + std::to_wstring(server.Port());

  // Stopped is kept apart from Failed because a stop leaves MakeRequest as an exception, while a
  // failure is a false return.
  enum class Outcome { Fetched, Failed, Stopped };
  struct Case {
    const char* name;
    std::wstring protocolName;
    Step step;
    bool runsUrlProxy;
    Outcome outcome;
  };
  // Only the first case gets through. The others break one link each: no entry of the right name,
  // a transport that fails, one that connects without a port, and a stop while it starts.
  const std::vector<Case> cases = {
      {"through the URL proxy", L"CoreTransport", Step::Connect, true, Outcome::Fetched},
      {"no CoreTransport in the catalogue", L"VPN", Step::Connect, true, Outcome::Failed},
      {"the transport does not connect", L"CoreTransport", Step::Fail, true, Outcome::Failed},
      {"the transport reports no port", L"CoreTransport", Step::ConnectWithoutPorts, false, Outcome::Failed},
      {"a stop while it comes up", L"CoreTransport", Step::FailAfterStop, true, Outcome::Stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::Progress(c.name);
    UrlProxyRecord urlProxies;
    auto record = std::make_shared<ServingRecord>();
    auto script = std::make_shared<Script>();
    script->Set({c.step});
    // Only an entry without an address makes it a URL proxy.
    ServiceFactory urlProxyMode =
        [&urlProxies](const ServerEntry* temp) -> std::unique_ptr<nettest::LoopbackService> {
      // A null entry is a main connection, and an entry with an address is an ordinary one-off.
      // Neither starts the URL proxy.
      if (temp == nullptr || !temp->ipAddress.empty()) return nullptr;
      return std::make_unique<nettest::TestUrlProxyServer>(urlProxies);
    };
    // With no service to run there is no port to report, which is what this case is about.
    if (!c.runsUrlProxy) urlProxyMode = nullptr;
    const std::wstring name = c.protocolName;
    // The factory copies the name, script, record and service factory, so the transports it makes
    // do not depend on these locals. Only urlProxies is held by reference, and it is declared
    // before the catalogue.
    TransportCatalog catalog({{L"Tovrane Tunnel", name, [=] {
                                 return std::make_unique<ServingTransport>(name, script, ServingTraits{},
                                                                           record, urlProxyMode);
                               }}});
    // Built on the catalogue, which therefore has to outlive it; the request in turn reaches the
    // provider through the pointer in its environment.
    UrlProxyProvider provider(catalog);
    HTTPSRequestEnvironment environment;
    environment.tovraneDefaultHttpsProxy = [&] { return deadProxy; };
    environment.urlProxyProvider = &provider;
    HTTPSRequest request(environment);
    StopSignal signal;
    const LogLines mark;
    const std::string body = "payload";
    std::string response;
    // Kept as a function so that one call can be checked either for an exception or for its
    // result.
    const auto makeRequest = [&] {
      return request.MakeRequest(L"127.0.0.1", server.Port(), "", path, response, {&signal, StopReason::All},
                                 true, true, L"Content-Type: text/plain", body.data(), body.size(), L"PUT");
    };
    if (c.outcome == Outcome::Stopped) {
      EXPECT_THROW(makeRequest(), StopSignal::UserDisconnectException);
    } else {
      EXPECT_EQ(makeRequest(), c.outcome == Outcome::Fetched);
      // A failed fail-over logs this line once; a successful one does not log it.
      EXPECT_EQ(mark.Count(L"DEBUG: Failed to start URL proxy"), c.outcome == Outcome::Failed ? 1 : 0);
    }

    // The one-off connection is gone, and it never touched the proxy settings.
    EXPECT_EQ(record->servicesRunning, 0);
    // Both counts must be back at 0 when MakeRequest returns, whatever the outcome, so the request
    // may not leave its helper connection behind.
    EXPECT_EQ(urlProxies.running, 0);
    std::string applied;
    // The read has to fail: a value here would mean that the one-off connection had recorded
    // system proxy settings.
    EXPECT_FALSE(ReadRegistryStringValue(kTovraneProxyInfoValue, applied));
    // In the cases that did not fetch, the URL proxy must not have been asked for anything. The
    // checks further down apply to the fetched case alone.
    if (c.outcome != Outcome::Fetched) {
      EXPECT_TRUE(urlProxies.Targets().empty());
      continue;
    }
    // One connection was made, and its entry had no address, which is what selects URL-proxy mode.
    EXPECT_EQ(record->tempAddresses, std::vector<std::string>{""});
    // The whole address, with its port and query, is encoded into a single path item after
    // /direct/.
    EXPECT_EQ(urlProxies.Targets(),
              std::vector<std::string>{WStringToUTF8(L"/direct/" + UrlEncode(origin + path))});
    EXPECT_EQ(mark.Count(L"DEBUG: Using URL proxy port " + std::to_wstring(urlProxies.lastPort)), 1);
    // The server echoes what it received, so this shows that the repeated request kept the method
    // and, below, the body.
    EXPECT_NE(response.find("\"method\":\"PUT\""), std::string::npos) << response;
    EXPECT_NE(response.find("\"body\":\"payload\""), std::string::npos) << response;
    // Asserted because back() on an empty list is undefined.
    ASSERT_FALSE(server.Requests().empty());
    // The server sees the plain path again: the URL proxy has decoded its target.
    EXPECT_EQ(server.Requests().back().target, WStringToUTF8(path));
  }
}

}  // namespace
}  // namespace transportstest
