// The routes of a server request, against a real pinned HTTPS server on
// loopback: through a connected transport's tunnel (a real tinyproxy), straight
// to the server, and through temporary connections over the transports of a
// test catalogue.

#include "transports/server_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/net/test_certificate.h"
#include "tests/net/test_https_server.h"
#include "tests/net/test_proxies.h"
#include "tests/support/log_lines.h"
#include "tests/support/ports.h"
#include "tests/support/wait_for.h"
#include "tests/transports/serving_transport.h"
#include "encoding/encoding.h"

namespace serverstest {
namespace {

using nettest::LoopbackService;
using nettest::TestCertificate;
using nettest::TestHttpsServer;
using tovtest::LogLines;
using transportstest::MemoryInternetSettings;
using transportstest::Script;
using transportstest::ServingRecord;
using transportstest::ServingTraits;
using transportstest::ServingTransport;
using transportstest::Step;

// RequestLines matches this prefix exactly and cuts it off, so the expected lines in the tests
// hold only the text after it.
constexpr const wchar_t* kLineStart = L"DEBUG: ServerRequest::MakeRequest: ";

// A tunnel that carries nothing: its port has no listener.
class DeadPort : public LoopbackService {
 public:
  int Port() const override { return port_; }

 private:
  // Picked once per object, so Port() gives the same number each time and the recorded proxy port
  // stays consistent for the connection.
  int port_ = tovtest::FreePort();
};

enum class Service { Tinyproxy, DeadPort };

// The choice is captured by value because the returned factory outlives this call. The factory
// ignores the server entry it is given. If it yields null, ServingTransport::ConnectToServer
// throws TransportFailed(true), so a tinyproxy that does not start shows up as a failed connect.
transportstest::ServiceFactory MakeServiceFactory(Service service) {
  return [service](const ServerEntry*) -> std::unique_ptr<LoopbackService> {
    if (service == Service::DeadPort) return std::make_unique<DeadPort>();
    return transportstest::StartedTinyproxy();
  };
}

// One entry of a test catalogue: its transports follow their own script.
struct TemporaryTransport {
  std::wstring name;
  ServingTraits traits;
  // Taken one per connect, in order. An empty list means that each attempt connects, because
  // Script::Next falls back to Step::Connect.
  std::vector<Step> steps;
  Service service = Service::Tinyproxy;
};

// Every test has a pinned HTTPS server, the user's own proxy settings in memory
// (a direct request goes through the user's proxy when it has one) and a
// catalogue of temporary transports.
class ServerRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nettest::Tinyproxy::Installed()) GTEST_SKIP() << "tinyproxy is not installed";
  }

  // The user's own proxy: none, or one that is down, which blocks every direct
  // request as a censor would.
  void SetUserProxy(bool blocking) {
    // When not blocking, nothing is stored, so DefaultProxy() reads back an empty string.
    if (blocking) {
      // Stored under the key that MemoryInternetSettings::DefaultProxy reads, which lets the tests
      // check afterwards that the user's own proxy is back in place.
      settings_.SetConnectionProxy("", {platform::PROXY_TYPE_PROXY, WStringToUTF8(deadProxy_), ""});
    }
    // Comes after the store above, so the startup work already finds the user's proxy in the
    // settings.
    DoStartupSystemProxyWork(ProxyServices());
  }
  SystemProxyServices ProxyServices() { return {&settings_, nullptr}; }
  TransportConnectionServices ConnectionServices() { return {ProxyServices(), {}}; }

  // Builds a fresh catalogue and a fresh ServerRequest, so a test may call it once per case and
  // start with zeroed records. A test must call it before Request, which uses requests_ without a
  // check. An empty list leaves no temporary transport to fall back on.
  void SetCatalogue(const std::vector<TemporaryTransport>& transports) {
    std::vector<TransportCatalogEntry> entries;
    records_.clear();
    for (const TemporaryTransport& t : transports) {
      // One script serves all transports made from this entry, so steps carry on across objects:
      // with {Step::Fail} the first connect fails and a second one, even by a new transport,
      // connects.
      auto script = std::make_shared<Script>();
      script->Set(t.steps);
      auto record = std::make_shared<ServingRecord>();
      // Pushed in catalogue order, so position i in Connects() belongs to entry i.
      records_.push_back(record);
      // The capture by value copies the whole entry, although t is a reference. The factory is
      // kept in the catalogue after the caller's vector may be gone.
      entries.push_back({t.name, t.name, [=] {
                           return std::make_unique<ServingTransport>(t.name, script, t.traits, record,
                                                                     MakeServiceFactory(t.service));
                         }});
    }
    catalog_ = std::make_unique<TransportCatalog>(std::move(entries));
    // ServerRequest gets a plain pointer to the catalogue, so the catalogue has to outlive it. The
    // member order sees to that at the end of a test: requests_ is declared after catalog_ and so
    // is destroyed first.
    requests_ = std::make_unique<ServerRequest>(ServerRequestServices{
        ServerRequestServices::SystemProxyEnvironment(), catalog_.get(), ConnectionServices()});
  }
  std::vector<int> Connects() const {
    std::vector<int> connects;
    for (const auto& record : records_) connects.push_back(record->connects);
    return connects;
  }
  // A service is counted up when a connect succeeds and down in ReleaseResources, so zero after a
  // request means that the temporary connections were taken down again. The run's own transport
  // keeps a separate record and is not included.
  int ServicesRunning() const {
    int running = 0;
    for (const auto& record : records_) running += record->servicesRunning;
    return running;
  }

  // A web port of 0 selects the fixture's server. The certificate is the pin the server is checked
  // against, and the capabilities decide whether a direct attempt is allowed: without "handshake"
  // the tests expect none.
  SessionInfo Session(std::vector<std::string> capabilities, int webPort = 0) {
    SessionInfo session;
    session.Set({.ipAddress = "127.0.0.1",
                 .webServerPort = webPort != 0 ? webPort : server_.Port(),
                 .webServerSecret = "secret",
                 .webServerCertificate = certificate_.Base64(),
                 .capabilities = std::move(capabilities)});
    return session;
  }

  // A request stopped by the test's own signal.
  std::optional<std::string> Request(ServerRequestParameters request) {
    // The parameters are taken by value so that the stop condition can be filled in here; whatever
    // a caller put there is overwritten.
    request.stopCondition = {&signal_, StopReason::All};
    return requests_->MakeRequest(request);
  }

  // The lines since the mark that come from MakeRequest itself.
  static std::vector<std::wstring> RequestLines(const LogLines& mark) {
    std::vector<std::wstring> lines;
    for (const std::wstring& line : mark.Lines()) {
      // rfind with position 0 can match only at the start, so this is a prefix test. For example,
      // "DEBUG: ServerRequest::MakeRequest: HTTPS:443 failed" becomes "HTTPS:443 failed", and
      // lines from other functions are dropped.
      if (line.rfind(kLineStart, 0) == 0) lines.push_back(line.substr(std::wcslen(kLineStart)));
    }
    return lines;
  }

  // Must be declared before server_, which is constructed from it.
  const TestCertificate certificate_ = TestCertificate::Make("127.0.0.1");
  TestHttpsServer server_{certificate_};
  // Chosen once, so the address stored by SetUserProxy is the same one the tests later compare
  // DefaultProxy() with.
  const std::wstring deadProxy_ = L"127.0.0.1:" + std::to_wstring(tovtest::FreePort());
  MemoryInternetSettings settings_;
  // Shared by all requests of a test; reasons added in one case stay until they are removed.
  StopSignal signal_;
  std::vector<std::shared_ptr<ServingRecord>> records_;
  std::unique_ptr<TransportCatalog> catalog_;
  std::unique_ptr<ServerRequest> requests_;
};

// The run's transport, if any, and what it is.
enum class Current { None, NotConnected, Tunnel, BypassingTunnel };

struct RouteCase {
  const char* name;
  Current current;
  ServerRequestRoute route;
  bool handshakeCapability;
  bool userProxyBlocks;
  bool result;
  // Requests that reached the server, and how many of them came through the run's
  // tunnel and through a temporary connection.
  size_t serverRequests;
  // Counted from the CONNECT targets that the tunnel's tinyproxy saw, not from anything the server
  // reports.
  size_t throughTunnel;
  int temporaryConnects;
  // MakeRequest's own lines; "{port}" stands for the server's port.
  std::vector<std::wstring> lines;
};

class ServerRequestRouteTest : public ServerRequestTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(ServerRequestRouteTest, TakesTheRoutesOfItsKind) {
  const RouteCase& c = GetParam();
  SetUserProxy(c.userProxyBlocks);
  // One working temporary transport is on offer in each case, so a temporary connect count of 0
  // shows that the route did not use it, not that none was available.
  SetCatalogue({{L"CoreTransport", {}, {}, Service::Tinyproxy}});

  // The run's transport runs its tunnel's proxy as the tunnel-core program does.
  nettest::Tinyproxy* tunnelProxy = nullptr;
  // Keeps a plain pointer to the proxy before ownership moves to the transport, so the test can
  // ask it for its targets. The pointer is good only while the connection holds the service, which
  // is why the targets are read before TearDown.
  const transportstest::ServiceFactory tunnelService = [&tunnelProxy](const ServerEntry*) {
    auto proxy = std::make_unique<nettest::Tinyproxy>();
    tunnelProxy = proxy.get();
    return proxy->Started() ? std::unique_ptr<LoopbackService>(std::move(proxy)) : nullptr;
  };
  ServingTraits traits;
  traits.serverRequestsBypassTunnel = c.current == Current::BypassingTunnel;
  // Its empty script makes it connect at the first attempt. Its record is not in records_, so
  // Connects() and ServicesRunning() cover only the temporary connections.
  ServingTransport current(L"VPN", std::make_shared<Script>(), traits, std::make_shared<ServingRecord>(),
                           tunnelService);
  // Declared after the transport it will use, so it is destroyed first.
  TransportConnection connection(ConnectionServices());
  // For NotConnected the transport is still handed to the request below, but without a connection:
  // the request must look at its state and not just at the pointer.
  if (c.current == Current::Tunnel || c.current == Current::BypassingTunnel) {
    connection.Establish({&signal_, StopReason::All}, current, nullptr, nullptr, nullptr, nullptr, false);
    ASSERT_TRUE(current.IsConnected());
  }

  // Taken after Establish, so log lines from bringing up the tunnel do not count.
  const LogLines mark;
  const SessionInfo session =
      Session(c.handshakeCapability ? std::vector<std::string>{"handshake"} : std::vector<std::string>{});
  const std::optional<std::string> response =
      Request({.currentTransport = c.current == Current::None ? nullptr : &current,
               .route = c.route,
               .sessionInfo = session,
               .path = L"/echo?server_secret=secret"});
  EXPECT_EQ(response.has_value(), c.result);
  // When the request failed, value_or gives an empty string, the search finds nothing and the
  // comparison is false against false. No body is set, hence GET.
  EXPECT_EQ(response.value_or("").find("\"method\":\"GET\"") != std::string::npos, c.result)
      << response.value_or("");

  // Each parameter set runs on a new fixture with its own server, so the total needs no starting
  // count.
  EXPECT_EQ(server_.Requests().size(), c.serverRequests);
  const std::string target = "127.0.0.1:" + std::to_string(server_.Port());
  const std::vector<std::string> tunnelled =
      tunnelProxy ? tunnelProxy->ConnectTargets() : std::vector<std::string>{};
  // Other targets the proxy may have seen are ignored; only those naming this server's address and
  // port are counted.
  EXPECT_EQ(static_cast<size_t>(std::count(tunnelled.begin(), tunnelled.end(), target)), c.throughTunnel);
  EXPECT_EQ(Connects(), std::vector<int>{c.temporaryConnects});
  std::vector<std::wstring> expectedLines;
  for (std::wstring line : c.lines) {
    if (const size_t at = line.find(L"{port}"); at != std::wstring::npos) {
      // 6 is the length of "{port}". With the server on port 5000, "HTTPS:{port} failed" becomes
      // "HTTPS:5000 failed".
      line.replace(at, 6, std::to_wstring(server_.Port()));
    }
    expectedLines.push_back(line);
  }
  EXPECT_EQ(RequestLines(mark), expectedLines);
  // Checked while the run's own tunnel may still be up, which is fine because only the catalogue's
  // services are counted.
  EXPECT_EQ(ServicesRunning(), 0);
  connection.TearDown();
  // After the tear-down the user's proxy must be what it was before: the dead one when blocking,
  // otherwise none.
  EXPECT_EQ(settings_.DefaultProxy(), c.userProxyBlocks ? WStringToUTF8(deadProxy_) : "");
}

constexpr ServerRequestRoute kAny = ServerRequestRoute::AnyRoute;
constexpr ServerRequestRoute kDirect = ServerRequestRoute::DirectOnly;
constexpr ServerRequestRoute kTunnel = ServerRequestRoute::TunnelOnly;
const std::wstring kInsufficient = L"insufficient capabilities for untunnelled web request";

// After the name come the transport state, route, handshake capability, blocked user proxy,
// result, server requests, requests through the tunnel, temporary connects and log lines.
// AnyRouteBlockedGoesTemporary, for instance, logs two failed direct attempts, then makes 1
// temporary connect, and the server sees 1 request, none of it through the tunnel. A bypassing
// transport still expects its request among the tunnel proxy's targets.
INSTANTIATE_TEST_SUITE_P(
    Routes, ServerRequestRouteTest,
    ::testing::Values(
        RouteCase{"TunnelCarriesTunnelOnly", Current::Tunnel, kTunnel, false, true, true, 1, 1, 0, {}},
        RouteCase{"TunnelCarriesAnyRoute", Current::Tunnel, kAny, true, false, true, 1, 1, 0, {}},
        RouteCase{"TunnelCarriesDirectOnly", Current::Tunnel, kDirect, true, false, true, 1, 1, 0, {}},
        RouteCase{"BypassNeedsTheHandshakeCapability",
                  Current::BypassingTunnel,
                  kAny,
                  false,
                  false,
                  false,
                  0,
                  0,
                  0,
                  {kInsufficient}},
        RouteCase{
            "BypassWithTheCapability", Current::BypassingTunnel, kTunnel, true, false, true, 1, 1, 0, {}},
        RouteCase{"NotConnectedTunnelOnly", Current::None, kTunnel, true, false, false, 0, 0, 0, {}},
        RouteCase{
            "StoppedTransportIsNotATunnel", Current::NotConnected, kTunnel, true, false, false, 0, 0, 0, {}},
        RouteCase{"DirectOnlyDirect", Current::None, kDirect, true, false, true, 1, 0, 0, {}},
        RouteCase{"DirectOnlyBlocked",
                  Current::None,
                  kDirect,
                  true,
                  true,
                  false,
                  0,
                  0,
                  0,
                  {L"HTTPS:{port} failed", L"HTTPS:443 failed"}},
        RouteCase{"AnyRouteDirectFirst", Current::NotConnected, kAny, true, false, true, 1, 0, 0, {}},
        RouteCase{"AnyRouteBlockedGoesTemporary",
                  Current::None,
                  kAny,
                  true,
                  true,
                  true,
                  1,
                  0,
                  1,
                  {L"HTTPS:{port} failed", L"HTTPS:443 failed"}},
        RouteCase{"NoHandshakeServerIsNeverContactedDirectly",
                  Current::None,
                  kAny,
                  false,
                  false,
                  true,
                  1,
                  0,
                  1,
                  {}},
        RouteCase{"NoHandshakeServerDirectOnly", Current::None, kDirect, false, false, false, 0, 0, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerRequestTest, TriesEverySuitableTransportInCatalogueOrder) {
  SetUserProxy(true);
  ServingTraits vpn;
  vpn.cannotConnectTemporarily = true;
  ServingTraits unsupported;
  unsupported.supportsServers = false;
  struct Case {
    const char* name;
    std::vector<TemporaryTransport> catalogue;
    bool result;
    std::vector<int> connects;
    std::vector<std::wstring> lines;
  };
  // In the first case the first two entries are passed over without a connect, the next two fail
  // to connect, CarriesNothing connects but its port is dead, and Working succeeds, so Later stays
  // at 0. Only the transport that connected and then failed to carry the request leaves a line;
  // failed connects leave none here.
  const std::vector<Case> cases = {
      {"the first that gets through wins",
       {{L"VPN", vpn, {}, Service::Tinyproxy},
        {L"Unsupported", unsupported, {}, Service::Tinyproxy},
        {L"FailsToConnect", {}, {Step::Fail}, Service::Tinyproxy},
        {L"FailsOtherwise", {}, {Step::FailOtherwise}, Service::Tinyproxy},
        {L"CarriesNothing", {}, {}, Service::DeadPort},
        {L"Working", {}, {}, Service::Tinyproxy},
        {L"Later", {}, {}, Service::Tinyproxy}},
       true,
       {0, 0, 1, 1, 1, 1, 0},
       {L"transport:CarriesNothing failed"}},
      {"none gets through",
       {{L"FailsToConnect", {}, {Step::FailNoServerCanWork}, Service::Tinyproxy},
        {L"CarriesNothing", {}, {}, Service::DeadPort}},
       false,
       {1, 1},
       {L"transport:CarriesNothing failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::Progress(c.name);
    SetCatalogue(c.catalogue);
    // The server lives through all cases of the loop, so each case compares with the count at its
    // start.
    const size_t before = server_.Requests().size();
    const LogLines mark;
    // The session has no capabilities, so no direct attempt is made, and the expected lines
    // contain no HTTPS failures.
    EXPECT_EQ(Request({.route = kAny, .sessionInfo = Session({}), .path = L"/empty"}).has_value(), c.result);
    EXPECT_EQ(Connects(), c.connects);
    EXPECT_EQ(RequestLines(mark), c.lines);
    EXPECT_EQ(server_.Requests().size(), before + (c.result ? 1 : 0));
    for (const auto& record : records_) {
      // An address of "(none)" would mean that the transport was connected without a temporary
      // server entry.
      for (const std::string& address : record->tempAddresses) EXPECT_EQ(address, "127.0.0.1");
    }
    // Every temporary connection is gone, and so are the settings it applied.
    EXPECT_EQ(ServicesRunning(), 0);
    EXPECT_EQ(settings_.DefaultProxy(), WStringToUTF8(deadProxy_));
    EXPECT_EQ(GetTovraneDefaultHttpsProxy(), L"");
  }
}

TEST_F(ServerRequestTest, DirectRequestsTryTheWebPortThen443) {
  SetUserProxy(false);
  // With no temporary transports, the result of an AnyRoute request depends on the direct attempts
  // alone.
  SetCatalogue({});
  const int deadPort = tovtest::FreePort();
  struct Case {
    const char* name;
    int webPort;
    bool serve443;
    bool result;
    std::vector<std::wstring> lines;
  };
  // In the first case the dead web port fails and is logged, then 443 answers. In the second the
  // web port is itself 443 and nothing listens, so the same line is expected twice.
  const std::vector<Case> cases = {
      {"443 comes second", deadPort, true, true, {L"HTTPS:" + std::to_wstring(deadPort) + L" failed"}},
      {"443 as the web port is tried twice", 443, false, false, {L"HTTPS:443 failed", L"HTTPS:443 failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestHttpsServer> on443;
    if (c.serve443) {
      try {
        // Uses the same certificate as server_, so the pin in the session fits this server too.
        // Taking port 443 can fail, for lack of rights or because it is in use; then only this
        // case is skipped.
        on443 = std::make_unique<TestHttpsServer>(certificate_, nettest::TestHttpsServerOptions{0, 443, {}});
      } catch (const std::runtime_error&) {
        std::cout << "[skipped] " << c.name << ": port 443 cannot be had\n";
        continue;
      }
    } else if (tovtest::WaitUntilListening(443, std::chrono::milliseconds(1))) {
      // The case expects both attempts to fail, which a foreign listener on 443 could upset.
      std::cout << "[skipped] " << c.name << ": something listens on port 443\n";
      continue;
    }
    const LogLines mark;
    EXPECT_EQ(Request({.route = kAny, .sessionInfo = Session({"handshake"}, c.webPort), .path = L"/empty"})
                  .has_value(),
              c.result);
    EXPECT_EQ(RequestLines(mark), c.lines);
    if (on443) {
      // The server was made for this case, so its total is exactly the one request that reached
      // 443.
      EXPECT_EQ(on443->Requests().size(), 1u);
    }
  }
}

TEST_F(ServerRequestTest, PassesHeadersAndBodyOnAndPinsTheServer) {
  SetUserProxy(false);
  SetCatalogue({});
  // Setting a body is what turns the request into a POST; the route tests send none and see a GET.
  const std::optional<std::string> posted = Request({.route = kDirect,
                                                     .sessionInfo = Session({"handshake"}),
                                                     .path = L"/echo",
                                                     .additionalHeaders = L"Content-Type: application/json",
                                                     .body = R"({"page_views":[]})"});
  ASSERT_TRUE(posted.has_value());
  const std::string& response = *posted;
  EXPECT_NE(response.find("\"method\":\"POST\""), std::string::npos) << response;
  EXPECT_NE(response.find("\"Content-Type\":\"application/json\""), std::string::npos) << response;
  // The echo returns the body as a JSON string, so its inner quotes come back escaped.
  EXPECT_NE(response.find(R"("body":"{\"page_views\":[]}")"), std::string::npos) << response;

  // A server that shows another certificate is refused before it sees the request.
  SessionInfo otherPin;
  // A newly made certificate for the same address: host and port are right and only the pin
  // differs, so a refusal can come only from the pin.
  otherPin.Set({.ipAddress = "127.0.0.1",
                .webServerPort = server_.Port(),
                .webServerCertificate = TestCertificate::Make("127.0.0.1").Base64(),
                .capabilities = {"handshake"}});
  const size_t before = server_.Requests().size();
  EXPECT_FALSE(Request({.route = kDirect, .sessionInfo = otherPin, .path = L"/echo"}).has_value());
  // An unchanged count shows that the refusal came before the request was sent, not after an
  // answer was thrown away.
  EXPECT_EQ(server_.Requests().size(), before);
}

TEST_F(ServerRequestTest, StopsArePassedOnAndEndTheTrying) {
  SetUserProxy(true);
  struct Case {
    const char* name;
    bool signalledBefore;
    std::vector<TemporaryTransport> catalogue;
    std::vector<int> connects;
  };
  // With the signal set beforehand nothing is tried at all. In the second case StopsTheUser
  // signals a disconnect during its connect and then fails like an ordinary transport; the 0 for
  // Working shows that the stop wins over moving on to the next entry.
  const std::vector<Case> cases = {
      {"signalled before the call", true, {{L"Working", {}, {}, Service::Tinyproxy}}, {0}},
      {"signalled while a temporary connection comes up",
       false,
       {{L"StopsTheUser", {}, {Step::FailAfterStop}, Service::Tinyproxy},
        {L"Working", {}, {}, Service::Tinyproxy}},
       {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The signal is shared by the cases, so the disconnect left by the previous one has to be
    // cleared first.
    signal_.RemoveReasons(StopReason::All);
    if (c.signalledBefore) signal_.AddReasons(StopReason::UserDisconnect);
    SetCatalogue(c.catalogue);
    const LogLines mark;
    for (const ServerRequestRoute route : {kAny, kDirect, kTunnel}) {
      // Of the three routes only AnyRoute goes on to temporary connections, so the stop raised
      // during such a connect can be seen only there. A stop set beforehand must end all three.
      if (!c.signalledBefore && route != kAny) continue;
      EXPECT_THROW(Request({.route = route, .sessionInfo = Session({"handshake"}), .path = L"/empty"}),
                   StopSignal::UserDisconnectException);
    }
    EXPECT_EQ(Connects(), c.connects);
    // Compared with zero and not with a starting count, since no case of this test may reach the
    // server.
    EXPECT_EQ(server_.Requests().size(), 0u);
    EXPECT_EQ(ServicesRunning(), 0);
    EXPECT_EQ(settings_.DefaultProxy(), WStringToUTF8(deadProxy_));
    // Only the two blocked direct attempts were made.
    EXPECT_EQ(RequestLines(mark).size(), c.signalledBefore ? 0u : 2u);
  }
}

}  // namespace
}  // namespace serverstest
