/*
 * Tests one connection from start to end: Establish brings up a scripted transport, and a local
 * proxy where one is needed, and applies the system proxy; AwaitEnd or TearDown then undoes it.
 * The script, shared by a test's transports, tells an attempt how to end and counts what happened.
 * The checks look at the outcome as text, at the transport's stopped event, at the proxy settings
 * in memory and at the order of the server list. The stop signal, the script and the list outlive
 * a single attempt, so tests that loop over cases reset what the previous case changed.
 */
#include "transports/transport_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/build_values.h"
#include "servers/server_list.h"
#include "tests/support/log_lines.h"
#include "tests/servers/server_list_support.h"
#include "tests/support/wait_for.h"
#include "tests/transports/test_transport.h"

namespace transportstest {
namespace {

using namespace std::chrono_literals;
using serverstest::Addresses;
using serverstest::Entry;
using tovtest::LogLines;

constexpr auto kDeadline = 30s;
constexpr const char* kUserProxy = "user-proxy:3128";
// What the settings must read while a connection is up, with the HTTP and SOCKS ports the test
// transport reports. It has no HTTPS part, in line with the HTTPS port of 0 in the session.
const std::string kAppliedProxy = "http=127.0.0.1:18080;socks=127.0.0.1:11080";

// A heads the list, so a connection without an entry of its own goes to A. B shows whether a
// failure changed the order.
const ServerEntry A = Entry("10.0.0.1");
const ServerEntry B = Entry("10.0.0.2");

// Each test has a transport "Test" whose list holds [A, B], a stop signal of its
// own, and proxy settings in memory in which the user's own proxy was saved.
class TransportConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the startup work, which saves the proxy it finds as the user's own.
    settings_.SetConnectionProxy("", {platform::PROXY_TYPE_PROXY, kUserProxy, ""});
    DoStartupSystemProxyWork(ProxyServices());
    ServerList("Test", "").WriteListToSystem({A, B});
  }

  SystemProxyServices ProxyServices() { return {&settings_, nullptr}; }
  // The empty second member means that there is no way to make a local proxy; the test that needs
  // one fills it in.
  TransportConnectionServices Services() { return {ProxyServices(), {}}; }
  // Listens for all reasons, so whichever reason a test adds ends the connection.
  StopCondition Stop() { return {&signal_, StopReason::All}; }

  // Each call makes a new transport, but they share script_, so a step set before or after this
  // call reaches the transport.
  std::unique_ptr<TestTransport> MakeTransport(IServerRequester* serverRequests = nullptr,
                                               bool clientRunsSessionProtocol = false) {
    return std::make_unique<TestTransport>(L"Test", L"Test Tunnel", script_, serverRequests,
                                           clientRunsSessionProtocol);
  }

  // The main connection's way of connecting.
  void Establish(TransportConnection& connection, ITransport& transport,
                 const ServerEntry* tempEntry = nullptr, bool skipSystemProxy = false) {
    // A null tempEntry makes this a main connection that uses the server list; with an entry it
    // becomes a one-off connection to that server.
    connection.Establish(Stop(), transport, nullptr, nullptr, nullptr, tempEntry, skipSystemProxy);
  }

  // Handed out by pointer, as signal_ is. Being members of the fixture, they outlive the
  // connections and transports local to a test body.
  MemoryInternetSettings settings_;
  StopSignal signal_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

TEST_F(TransportConnectionTest, AnAttemptEndsInOneOfItsOutcomesAndFailuresLeaveNothingBehind) {
  struct Case {
    Step step;
    std::string outcome;
  };
  // FailNoServerCanWork is the one failure that rules out trying another server.
  // ConnectWithoutPorts does connect, but without a port there is no proxy to apply, so the
  // attempt still ends as an error.
  const std::vector<Case> cases = {
      {Step::Connect, "connected"},
      {Step::Fail, "TryNextServer"},
      {Step::FailNoServerCanWork, "PermanentFailure"},
      {Step::FailOtherwise, "TryNextServer"},
      {Step::FailAfterStop, "UserDisconnect"},
      {Step::ConnectWithoutPorts, "Error: SystemProxySettings::Apply failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    // The signal is shared by the cases, and a stop reason left from one would end the next
    // attempt before it began.
    signal_.RemoveReasons(StopReason::All);
    script_->Set({c.step});
    auto transport = MakeTransport();
    TransportConnection connection(Services());
    // Outcome turns a normal return into "connected" and an exception into its text, so one table
    // can hold both.
    EXPECT_EQ(Outcome([&] { Establish(connection, *transport); }), c.outcome);
    if (c.outcome == "connected") {
      EXPECT_TRUE(transport->IsConnected());
      EXPECT_EQ(settings_.DefaultProxy(), kAppliedProxy);
      // Just the successful case is torn down by hand. After a failure Establish itself must
      // already have stopped the transport and put the user's proxy back, which the two checks
      // below verify for both.
      connection.TearDown();
    }
    EXPECT_TRUE(transport->StoppedEventHandle().IsSet());
    EXPECT_EQ(settings_.DefaultProxy(), kUserProxy);
  }
}

TEST_F(TransportConnectionTest, TheSessionCarriesTheServerAndTheRecordedPorts) {
  auto transport = MakeTransport();
  TransportConnection connection(Services());
  Establish(connection, *transport);
  const SessionInfo session = connection.UpdatedSessionInfo();
  EXPECT_EQ(session.GetServerAddress(), A.ipAddress);
  EXPECT_EQ(session.GetLocalHttpProxyPort(), kHttpPort);
  // The transport recorded no HTTPS port, and a missing port reads as 0.
  EXPECT_EQ(session.GetLocalHttpsProxyPort(), 0);
  EXPECT_EQ(session.GetLocalSocksProxyPort(), kSocksPort);
}

TEST_F(TransportConnectionTest, OnlyAMainConnectionEndingByItselfIsAnUnexpectedDisconnect) {
  // The one-off connection goes to B, while the test marks A as failed.
  const ServerEntry temp = B;
  struct Case {
    std::string name;
    const ServerEntry* tempEntry;
    bool connected;
    // Marking A as failed moves it behind B for a main connection, so [A, B] becomes [B, A]. A
    // one-off connection must leave the shared list alone.
    std::vector<std::string> listAfterMarkingA;
  };
  const std::vector<Case> cases = {
      {"main connection", nullptr, true, {B.ipAddress, A.ipAddress}},
      {"one-off connection", &temp, false, {A.ipAddress, B.ipAddress}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signal_.RemoveReasons(StopReason::All);
    // The main connection's case leaves the list as [B, A], so the order is put back before each
    // case.
    ServerList("Test", "").WriteListToSystem({A, B});
    auto transport = MakeTransport();
    TransportConnection connection(Services());
    Establish(connection, *transport, c.tempEntry);
    // A one-off connection does not count as connected, although Establish returned normally.
    EXPECT_EQ(transport->IsConnected(), c.connected);
    transport->MarkCurrentServerFailed(A);
    EXPECT_EQ(Addresses(ServerList("Test", "").GetList()), c.listAfterMarkingA);

    LogLines mark;
    // Set before waiting, since AwaitEnd blocks this thread until the connection ends.
    script_->dropRequested = true;
    connection.AwaitEnd();
    // CheckSignal gives the reasons that are set, so nonzero means that the drop was reported as
    // unexpected. Only the main connection does that.
    EXPECT_EQ(signal_.CheckSignal(StopReason::UnexpectedDisconnect) != 0, c.connected);
    EXPECT_EQ(mark.Count(L"Test Tunnel disconnected."), 1);
    EXPECT_EQ(settings_.DefaultProxy(), kUserProxy);
  }
}

TEST_F(TransportConnectionTest, ASignalledStopEndsTheConnectionCleanly) {
  auto transport = MakeTransport();
  TransportConnection connection(Services());
  Establish(connection, *transport);
  // The reason is already set when AwaitEnd begins, so the wait ends because of the stop and not
  // because the transport dropped.
  signal_.AddReasons(StopReason::UserDisconnect);
  connection.AwaitEnd();
  // Ending on request must not add the reason that stands for a lost connection.
  EXPECT_EQ(signal_.CheckSignal(StopReason::UnexpectedDisconnect), 0u);
  EXPECT_EQ(settings_.DefaultProxy(), kUserProxy);
  EXPECT_GE(script_->releases.load(), 1);
}

TEST_F(TransportConnectionTest, AnAlreadySignalledStopStartsNothing) {
  signal_.AddReasons(StopReason::UserDisconnect);
  auto transport = MakeTransport();
  TransportConnection connection(Services());
  EXPECT_EQ(Outcome([&] { Establish(connection, *transport); }), "UserDisconnect");
  // The stopped event is set even though nothing was started, so a wait on it would not hang.
  EXPECT_TRUE(transport->StoppedEventHandle().IsSet());
}

TEST_F(TransportConnectionTest, SkippingTheSystemProxyLeavesTheUsersSettings) {
  auto transport = MakeTransport();
  TransportConnection connection(Services());
  // Skipping concerns just the system settings: the session still carries the SOCKS port, through
  // which the connection can be used directly.
  Establish(connection, *transport, &B, true);
  EXPECT_EQ(settings_.DefaultProxy(), kUserProxy);
  EXPECT_EQ(connection.UpdatedSessionInfo().GetLocalSocksProxyPort(), kSocksPort);
}

TEST_F(TransportConnectionTest, TheFirstAttemptFlagFallsAfterTheFirstStartupEvenAFailedOne) {
  auto transport = MakeTransport();
  // Read before any startup. The failed attempt below is enough to clear the flag for this
  // transport object.
  EXPECT_TRUE(transport->IsFirstConnectionAttempt());
  script_->Set({Step::Fail});
  TransportConnection connection(Services());
  EXPECT_EQ(Outcome([&] { Establish(connection, *transport); }), "TryNextServer");
  EXPECT_FALSE(transport->IsFirstConnectionAttempt());
}

TEST_F(TransportConnectionTest, ATransportThatNeedsALocalProxyRunsWithOneOrNotAtAll) {
  {
    auto transport = MakeTransport({}, true);
    TransportConnection connection(Services());
    // The transport asks for a local proxy and Services() offers no way to make one, so the
    // attempt must fail and be undone rather than go on without it.
    EXPECT_EQ(Outcome([&] { Establish(connection, *transport); }), "Error: LocalProxy::Start failed");
    EXPECT_TRUE(transport->StoppedEventHandle().IsSet());
    EXPECT_EQ(settings_.DefaultProxy(), kUserProxy);
  }
  // A look at an object the connection owns. It is filled in when Establish calls the factory and
  // must not be used once the connection has let go of the proxy.
  TestLocalProxy* proxy = nullptr;
  TransportConnectionServices services = Services();
  services.makeLocalProxy = [&proxy](ILocalProxyStatsCollector*, SystemProxySettings& settings) {
    auto made = std::make_unique<TestLocalProxy>(settings);
    proxy = made.get();
    return made;
  };
  auto transport = MakeTransport({}, true);
  TransportConnection connection(services);
  Establish(connection, *transport);
  // Asserted because the pointer is used below.
  ASSERT_NE(proxy, nullptr);
  // The local proxy records its port after the transport did, and is told the
  // session that carries it.
  EXPECT_EQ(connection.UpdatedSessionInfo().GetLocalHttpProxyPort(), kHttpPort + 1);
  // The updated session has to reach the proxy as well: it must see the port it recorded itself,
  // one above the transport's.
  EXPECT_EQ(proxy->updatedHttpPort.load(), kHttpPort + 1);
  // The end of either worker ends the connection.
  proxy->dropRequested = true;
  // Just the local proxy dropped, so the stopped event below shows that the connection stopped the
  // transport along with it.
  connection.AwaitEnd();
  EXPECT_TRUE(transport->StoppedEventHandle().IsSet());
}

// Answers the handshake as told and records what it was asked.
class Requests : public IServerRequester {
 public:
  Requests(bool answered, std::string response) : answered_(answered), response_(std::move(response)) {}

  std::optional<std::string> MakeRequest(const ServerRequestParameters& request) override {
    // The request can arrive on another thread than the test's, so the recorded members are
    // written under the mutex.
    std::lock_guard<std::mutex> lock(mutex);
    paths.push_back(request.path);
    // Kept as a flag for the test to check later: the request must name the transport, allow any
    // route, carry a stop signal and be for server A.
    sawTransportAndStop =
        request.currentTransport != nullptr && request.route == ServerRequestRoute::AnyRoute &&
        request.stopCondition.signal != nullptr && request.sessionInfo.GetServerAddress() == A.ipAddress;
    // No value means that the request failed, which differs from an empty answer that did arrive.
    // The table below expects the same outcome for both.
    if (!answered_) return std::nullopt;
    return response_;
  }

  // Public, so that the test can hold it while reading the members below.
  std::mutex mutex;
  std::vector<std::wstring> paths;
  bool sawTransportAndStop = false;

 private:
  const bool answered_;
  const std::string response_;
};

TEST_F(TransportConnectionTest, TheHandshakeDecidesTheAttempt) {
  const std::string config = "Config: {\"homepages\":[\"https://home.example/\"]}\n";
  struct Case {
    std::string name;
    // False gives the transport a null requester, so there is nothing to send the handshake with.
    bool hasSeam;
    bool answered;
    std::string response;
    std::string outcome;
    // In the table 1 goes with an accepted answer and 100 with a missing or empty one. With an
    // unusable answer the count stays at the 0 it was reset to.
    int handshakeResult;  // as the script counts it
    std::wstring line;
    // Only the unusable answer moves A behind B. A request that failed or came back empty is not
    // held against the server.
    std::vector<std::string> listAfter;
  };
  const std::vector<Case> cases = {
      {"accepted", true, true, config, "connected", 1, L"", {A.ipAddress, B.ipAddress}},
      {"no request function",
       false,
       false,
       "",
       "TryNextServer",
       100,
       L"Handshake failed",
       {A.ipAddress, B.ipAddress}},
      {"request failed",
       true,
       false,
       config,
       "TryNextServer",
       100,
       L"Handshake failed",
       {A.ipAddress, B.ipAddress}},
      {"empty answer", true, true, "", "TryNextServer", 100, L"Handshake failed", {A.ipAddress, B.ipAddress}},
      {"unusable answer",
       true,
       true,
       "Config: not json\n",
       "TryNextServer",
       0,
       L"ITransport::DoHandshake: ParseHandshakeResponse failed",
       {B.ipAddress, A.ipAddress}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerList("Test", "").WriteListToSystem({A, B});
    // The count and the list outlast a case, so both are reset before the next attempt.
    script_->handshakeResults = 0;
    script_->Set({Step::Handshake});
    Requests requests(c.answered, c.response);
    auto transport = MakeTransport(c.hasSeam ? &requests : nullptr);
    TransportConnection connection(Services());
    LogLines mark;
    EXPECT_EQ(Outcome([&] { Establish(connection, *transport); }), c.outcome);
    EXPECT_EQ(script_->handshakeResults.load(), c.handshakeResult);
    if (!c.line.empty()) {
      EXPECT_EQ(mark.Count(c.line), 1);
    }
    EXPECT_EQ(Addresses(ServerList("Test", "").GetList()), c.listAfter);
    if (c.hasSeam) {
      std::lock_guard<std::mutex> lock(requests.mutex);
      // Exactly one request per attempt, asserted because the first path is read below.
      ASSERT_EQ(requests.paths.size(), 1u);
      EXPECT_TRUE(requests.sawTransportAndStop);
      EXPECT_NE(requests.paths[0].find(L"&known_server=10.0.0.1&known_server=10.0.0.2"), std::wstring::npos);
    }
    if (c.outcome == "connected") {
      // The homepage from the answer's JSON must end up in the connection's session.
      EXPECT_EQ(connection.UpdatedSessionInfo().GetHomepages(),
                std::vector<std::wstring>{L"https://home.example/"});
    }
  }
}

TEST_F(TransportConnectionTest, TheHandshakePathListsEveryKnownServerInOrder) {
  auto transport = MakeTransport();
  SessionInfo session;
  session.Set(A);
  // The part of the path that comes before the list of servers. It uses the session's own client
  // id, so the whole path can be compared exactly.
  const std::wstring front = L"/handshake?client_session_id=" + UTF8ToWString(session.GetClientSessionID()) +
                             L"&propagation_channel_id=" + UTF8ToWString(PROPAGATION_CHANNEL_ID) +
                             L"&sponsor_id=" + UTF8ToWString(SPONSOR_ID) + L"&client_version=" +
                             UTF8ToWString(CLIENT_VERSION) + L"&server_secret=secret&relay_protocol=Test";
  struct Case {
    ServerEntries list;
    std::wstring items;
  };
  // The first case lists B before A to show that the items follow the list's order and are not
  // sorted. An empty list adds nothing, not even an empty item.
  const std::vector<Case> cases = {
      {{B, A}, L"&known_server=10.0.0.2&known_server=10.0.0.1"},
      {{A}, L"&known_server=10.0.0.1"},
      {{}, L""},
  };
  for (const Case& c : cases) {
    // The same transport is used throughout, so the path must be built from the list as it is at
    // the time of the call.
    ServerList("Test", "").WriteListToSystem(c.list);
    EXPECT_EQ(transport->BuildHandshakePath(session), front + c.items);
  }
}

}  // namespace
}  // namespace transportstest
