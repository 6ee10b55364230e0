/*
 * Tests the transport catalogue with scripted transports in place of real ones, first by itself
 * and then under a connection manager. The fixture's catalogue has two entries with the same
 * protocol name, which separates looking up by name from creating the whole set. The discovery
 * tests hand over server lines and read the results back from the server lists and the log. The
 * last test runs the whole path: the manager takes its transports from the catalogue, reports its
 * states to a recording notifier and changes proxy settings held in memory. Those settings must be
 * prepared and the server list written before the manager starts.
 */
#include "transports/transport_catalog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/connection_manager.h"
#include "servers/server_list.h"
#include "tests/support/log_lines.h"
#include "tests/servers/server_list_support.h"
#include "tests/support/wait_for.h"
#include "tests/transports/test_transport.h"

namespace transportstest {
namespace {

using namespace std::chrono_literals;
using serverstest::Entry;
using serverstest::Line;
using tovtest::LogLines;

// Limit for the wait in the manager test, which has to fit a failed attempt and the retry after
// it.
constexpr auto kDeadline = 30s;

// The names come in the order display, protocol here, but TestTransport takes the protocol name
// first. The factory captures copies of both names and of the shared pointer, so the entry stays
// usable after the arguments are gone, and the transports it makes share one script.
TransportCatalogEntry TestEntry(const std::wstring& displayName, const std::wstring& protocolName,
                                const std::shared_ptr<Script>& script) {
  return {displayName, protocolName,
          [=] { return std::make_unique<TestTransport>(protocolName, displayName, script); }};
}

class TransportCatalogTest : public ::testing::Test {
 protected:
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  // Must stay below script_: members are initialised in order of declaration, and the entries copy
  // that pointer. Two entries are named VPN so that a lookup by name has a choice to make.
  TransportCatalog catalog_{{TestEntry(L"Tovrane Tunnel", L"CoreTransport", script_),
                             TestEntry(L"VPN", L"VPN", script_), TestEntry(L"Second VPN", L"VPN", script_)}};
};

TEST_F(TransportCatalogTest, CreatesByExactProtocolName) {
  struct Case {
    std::wstring asked;
    std::wstring displayName;  // empty: none
  };
  const std::vector<Case> cases = {
      {L"CoreTransport", L"Tovrane Tunnel"},
      {L"VPN", L"VPN"},  // the first entry of a name wins
      {L"vpn", L""},
      {L"coretransport", L""},
      {L"Core", L""},
      {L"", L""},
  };
  for (const Case& c : cases) {
    // Names match whole and case-sensitively: "vpn" and the prefix "Core" give a null pointer, as
    // the empty name does.
    std::unique_ptr<IRunTransport> transport = catalog_.Create(c.asked);
    // A null transport is compared as an empty display name, so one check covers both found and
    // not found.
    EXPECT_EQ(transport ? transport->DisplayName() : L"", c.displayName) << WStringToUTF8(c.asked);
  }
}

TEST_F(TransportCatalogTest, CreatesOneOfEachInCatalogueOrder) {
  std::vector<std::wstring> names;
  // Unlike Create, which stops at the first VPN entry, this has to give both of them.
  for (const auto& transport : catalog_.CreateAll()) names.push_back(transport->DisplayName());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Tovrane Tunnel", L"VPN", L"Second VPN"}));
}

TEST_F(TransportCatalogTest, EstablishesOnlyItsOwnTransports) {
  // Claims the protocol name CoreTransport, which the catalogue does hold, so the expected throw
  // shows that a matching name is not enough to be accepted.
  struct Foreign : IRunTransport {
    std::wstring ProtocolName() const override { return L"CoreTransport"; }
    std::wstring DisplayName() const override { return L"Foreign"; }
    bool HasUsableServer() override { return true; }
    std::wstring RelayProtocolName() const override { return L"CoreTransport"; }
    std::wstring SessionId(const SessionInfo&) const override { return L""; }
    bool ClientRunsSessionProtocol() const override { return false; }
    bool IsConnected() const override { return false; }
    bool ServerRequestsBypassTunnel() const override { return false; }
  } foreign;
  // One object stands in for the three receivers Establish asks for, and is passed three times
  // below.
  struct Receivers : ILocalProxyStatsCollector, IReconnectStateReceiver, IUpgradePaver {
    bool ReportTrafficStats(bool, const std::map<std::string, int>&, const std::map<std::string, int>&,
                            unsigned long long) override {
      return false;
    }
    void NoteReconnecting() override {}
    void NoteReconnected() override {}
    bool PaveUpgrade(const std::string&) override { return false; }
  } receivers;
  // No reason is set on this signal, so the exception below cannot come from a stop.
  StopSignal signal;
  EXPECT_THROW(catalog_.Establish(foreign, {&signal, StopReason::All}, receivers, receivers, receivers),
               IWorkerThread::Error);
}

TEST(TransportCatalogDiscoveryTest, LogsTheNewServersOfEachTransport) {
  const std::string prefix = "Discovered new Tovrane servers: ";
  const ServerEntry a = Entry("10.0.0.1");
  const ServerEntry b = Entry("10.0.0.2");
  const ServerEntry c = Entry("10.0.0.3");
  const ServerEntry d = Entry("10.0.0.4");
  struct Case {
    std::string name;
    // Put into the VPN list before the hand-over, so that a server can be new to one list and
    // known to the other.
    ServerEntries alreadyKnownToVpn;
    std::vector<std::string> lines;
    // A further server handed over beside the lines and counted with them: two lines and this one
    // make the 3 of the first case.
    std::optional<ServerEntry> own;
    std::string expected;  // empty: nothing logged
  };
  // The order matters, because the lists carry over from case to case. The second case repeats the
  // first and expects no line, since a, b and c are known by then.
  const std::vector<Case> cases = {
      {"new everywhere", {}, {Line(a), Line(b)}, c, prefix + "3 for Tovrane Tunnel; 3 for VPN"},
      {"known everywhere", {}, {Line(a), Line(b)}, c, ""},
      {"new to one list", {d}, {Line(d)}, std::nullopt, prefix + "1 for Tovrane Tunnel"},
  };
  // The factories are null because handing over servers creates no transport.
  TransportCatalog catalog({{L"Tovrane Tunnel", L"CoreTransport", nullptr}, {L"VPN", L"VPN", nullptr}});
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    for (const ServerEntry& known : test.alreadyKnownToVpn) {
      // In the third case this makes d known to VPN alone, so the expected line counts 1 for
      // Tovrane Tunnel and leaves VPN out.
      ServerList("VPN", "").AddEntriesToList({}, known);
    }
    // Taken after the seeding above, so that just the lines of the hand-over are looked at.
    LogLines mark;
    catalog.AddDiscoveredServers(test.lines, test.own);
    std::vector<std::wstring> found;
    for (const std::wstring& line : mark.Lines()) {
      if (line.starts_with(L"Discovered")) found.push_back(line);
    }
    EXPECT_EQ(found, test.expected.empty() ? std::vector<std::wstring>{}
                                           : std::vector<std::wstring>{UTF8ToWString(test.expected)});
  }
  // These are a, b, c and d: neither the repeated hand-over nor the seeded d left a duplicate.
  EXPECT_EQ(ServerList("VPN", "").GetList().size(), 4u);
}

TEST(TransportCatalogDiscoveryTest, ADamagedLineFailsTheWholeHandOver) {
  TransportCatalog catalog({{L"Tovrane Tunnel", L"CoreTransport", nullptr}});
  // The error has to reach the caller, and the list must still be empty afterwards.
  EXPECT_THROW(catalog.AddDiscoveredServers({"4G"}, std::nullopt), std::invalid_argument);
  EXPECT_TRUE(ServerList("CoreTransport", "").GetList().empty());
}

// The state reports, as text.
class RecordingNotifier : public IStateNotifier {
 public:
  void SetStateStarting(const std::wstring& transport) override { Add(L"starting " + transport); }
  void SetStateConnected(const std::wstring& transport, int socksPort, int httpPort) override {
    Add(L"connected " + transport + L" " + std::to_wstring(socksPort) + L" " + std::to_wstring(httpPort));
  }
  void SetStateStopping() override { Add(L"stopping"); }
  void SetStateStopped() override { Add(L"stopped"); }

  // Returns a copy made under the lock, so a caller can search it while further states are being
  // reported.
  std::vector<std::wstring> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  bool Saw(const std::wstring& state) {
    // Works on the copy and takes no lock itself: States locks the mutex, and a std::mutex must
    // not be locked twice by one thread.
    const std::vector<std::wstring> states = States();
    return std::find(states.begin(), states.end(), state) != states.end();
  }

 private:
  void Add(std::wstring state) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(std::move(state));
  }
  std::mutex mutex_;
  std::vector<std::wstring> states_;
};

TEST(TransportCatalogManagerTest, AConnectionManagerConnectsAndStopsThroughTheCatalogue) {
  // This signal is shared, so a reason left set on it would still be there when the manager
  // starts.
  GlobalStopSignal::Shared().RemoveReasons(StopReason::All);
  MemoryInternetSettings settings;
  // The user's proxy has to be in place before the startup work, which saves it. That saved value
  // is what must be back after the stop.
  settings.SetConnectionProxy("", {platform::PROXY_TYPE_PROXY, "user-proxy:3128", ""});
  const SystemProxyServices proxyServices{&settings, nullptr};
  DoStartupSystemProxyWork(proxyServices);
  ServerList("CoreTransport", "").WriteListToSystem({Entry("10.0.0.1")});

  auto script = std::make_shared<Script>();
  // One failed attempt first, so that the loop also retries through the catalogue.
  script->Set({Step::Fail});
  TransportCatalog catalog({TestEntry(L"Tovrane Tunnel", L"CoreTransport", script)}, {proxyServices, {}});
  RecordingNotifier notifier;
  ConnectionManagerServices services;
  services.transports = &catalog;
  services.stateNotifier = &notifier;
  // The services hold plain pointers to the catalogue and the notifier. Both are declared earlier
  // and so are destroyed after the manager.
  ConnectionManager manager(services);

  tovtest::Progress("starting");
  manager.Start();
  // The report carries the protocol name, not the display name, followed by the SOCKS port and
  // then the HTTP port.
  const std::wstring connected =
      L"connected CoreTransport " + std::to_wstring(kSocksPort) + L" " + std::to_wstring(kHttpPort);
  // An assertion rather than an expectation, since the checks below mean nothing without a
  // connection.
  ASSERT_TRUE(tovtest::WaitFor([&] { return notifier.Saw(connected); }, kDeadline));
  EXPECT_EQ(manager.GetState(), ManagerState::Connected);
  EXPECT_EQ(settings.DefaultProxy(), "http=127.0.0.1:18080;socks=127.0.0.1:11080");

  tovtest::Progress("stopping");
  manager.Stop(StopReason::UserDisconnect);
  // Checked without waiting, so Stop may return only once the connection has ended, the last state
  // is reported and the user's proxy is restored.
  EXPECT_EQ(manager.GetState(), ManagerState::Stopped);
  EXPECT_EQ(notifier.States().back(), L"stopped");
  EXPECT_EQ(settings.DefaultProxy(), "user-proxy:3128");
  // At least two attempts ran, the scripted failure and the one that connected, so the count must
  // reach two.
  EXPECT_GE(script->releases.load(), 2);
}

}  // namespace
}  // namespace transportstest
