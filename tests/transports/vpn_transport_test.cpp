// The VPN transport over the simulated dial service, driven the way the
// connection manager drives it: one TransportConnection per attempt, one
// transport object for every attempt of a run.

#include "transports/vpn_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/registry_functions.h"
#include "platform/ras_simulated.h"
#include "servers/server_list.h"
#include "tests/servers/server_list_support.h"
#include "tests/support/log_lines.h"
#include "tests/support/wait_for.h"
#include "tests/transports/test_transport.h"
#include "transports/default_transport_catalog.h"

namespace transportstest {
namespace {

using namespace std::chrono_literals;
using serverstest::Addresses;
using serverstest::Canonical;
using serverstest::Entry;
using serverstest::Line;
using tovtest::LogLines;

constexpr auto kDeadline = 30s;
// Travels the whole way through a connection: HandshakeRequests puts it in its reply, the
// transport reads it into its session info, and it ends as the pre-shared key of the dialled
// phone-book entry.
constexpr const char* kPreSharedKey = "the-link-key";
constexpr const char* kClientAddress = "10.0.8.7";

ServerEntry WithCapabilities(const std::string& address, std::vector<std::string> capabilities) {
  ServerEntry entry = Entry(address);
  entry.capabilities = std::move(capabilities);
  return Canonical(entry);
}

// Loopback addresses where nothing listens, so that the list's background
// reorder finds no server faster than another and moves none.
const ServerEntry kNoVpn = WithCapabilities("127.0.0.2", {"SSH", "handshake"});
// In the list that SetUp writes, kNoVpn stands ahead of these two. A first handshake that goes to
// kFirst therefore shows that servers without the VPN capability are passed over, not just that
// the top of the list is taken.
const ServerEntry kFirst = WithCapabilities("127.0.0.3", {"VPN", "handshake"});
const ServerEntry kSecond = WithCapabilities("127.0.0.4", {"VPN", "handshake"});

// The servers' web API as the handshake reaches it.
class HandshakeRequests : public IServerRequester {
 public:
  // The request is recorded before fail is looked at, so refused handshakes appear in Paths and
  // Servers too. A successful reply is one line, Config: followed by a JSON object whose only
  // member is the key. When no value is returned, the attempt ends without a link and the server
  // loses its place in the list.
  std::optional<std::string> MakeRequest(const ServerRequestParameters& request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.push_back(WStringToUTF8(request.path));
    servers_.push_back(request.sessionInfo.GetServerEntry().ipAddress);
    if (fail) return std::nullopt;
    return std::string("Config: {\"l2tp_ipsec_psk\": \"") + kPreSharedKey + "\"}\n";
  }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }
  std::vector<std::string> Servers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return servers_;
  }

  std::atomic<bool> fail{false};

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
  std::vector<std::string> servers_;
};

platform::SimulatedDialScript QuickDial() {
  platform::SimulatedDialScript script;
  script.stepMilliseconds = 10;
  script.clientAddress = kClientAddress;
  return script;
}

// Owns what the transports and connections of a test only borrow: remote access, handshake
// requester, proxy settings and stop signal. Tests create their transports as locals, so these are
// gone before the members they point to.
class VPNTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.SetConnectionProxy("", {platform::PROXY_TYPE_PROXY, "user-proxy:3128", ""});
    DoStartupSystemProxyWork(ProxyServices());
    ServerList("VPN", "").WriteListToSystem({kNoVpn, kFirst, kSecond});
    Script(QuickDial());
  }

  // ASSERT_EQ needs a function that returns void, and a failure here leaves only this helper, not
  // the test that called it. The script belongs to the whole simulation, so a new one also applies
  // to transports that already exist.
  static void Script(const platform::SimulatedDialScript& script) {
    ASSERT_EQ(platform::SetSimulatedDialScript(script), 0);
  }

  SystemProxyServices ProxyServices() { return {&settings_, nullptr}; }
  TransportConnectionServices Services() {
    return {ProxyServices(), [](ILocalProxyStatsCollector*, SystemProxySettings& settings) {
              return std::make_unique<TestLocalProxy>(settings);
            }};
  }

  // The version callback reads version_ and versionKnown_ when it is called, not when the options
  // are made.
  VPNTransportOptions Options() {
    VPNTransportOptions options;
    options.serverRequests = &handshakes_;
    options.remoteAccess = remoteAccess_.get();
    options.windowsVersion = [this](platform::WindowsVersion& version) {
      version = version_;
      return versionKnown_;
    };
    return options;
  }

  // One attempt, as the server loop makes it: "connected" or the outcome.
  std::string Attempt(TransportConnection& connection, VPNTransport& transport) {
    return Outcome([&] {
      connection.Establish({&signal_, StopReason::All}, transport, nullptr, nullptr, nullptr, nullptr, false);
    });
  }

  std::vector<platform::ActiveConnection> Links() {
    std::vector<platform::ActiveConnection> links;
    EXPECT_EQ(remoteAccess_->EnumConnections(links), 0u);
    return links;
  }
  bool EntryExists() {
    platform::PhoneBookEntry entry;
    return remoteAccess_->GetEntryProperties(platform::kVpnEntryName, entry) == 0;
  }
  // Builds a new ServerList each time, so the order comes from what was stored, not from an object
  // that a test kept.
  static std::vector<std::string> ListOrder() { return Addresses(ServerList("VPN", "").GetList()); }

  // Declared first, so that it outlives every transport of a test.
  const std::unique_ptr<platform::IRemoteAccess> remoteAccess_ = platform::MakeSimulatedRemoteAccess();
  MemoryInternetSettings settings_;
  StopSignal signal_;
  HandshakeRequests handshakes_;
  platform::WindowsVersion version_{6, 1};
  bool versionKnown_ = true;
  LogLines log_;
};

TEST_F(VPNTransportTest, ConnectsThroughTheDialPointsTheProxyAtTheLocalProxyAndHangsUpAtTheEnd) {
  // The VPN carries everything: the user's wish to keep the proxy settings
  // cannot be honoured.
  ASSERT_TRUE(WriteRegistryDwordValue("SkipProxySettings", 1));
  // The transport is outside the inner block and the connection inside it. The block's end
  // destroys the connection alone, so the checks after it show that the link, its entry and the
  // proxy setting are cleaned up while the transport still lives.
  VPNTransport transport(Options());
  {
    TransportConnection connection(Services());
    ASSERT_EQ(Attempt(connection, transport), "connected");
    EXPECT_EQ(transport.GetConnectionState(), VPNConnectionState::Connected);

    ASSERT_EQ(handshakes_.Servers(), std::vector<std::string>{kFirst.ipAddress});
    EXPECT_EQ(handshakes_.Paths()[0].rfind("/handshake?client_session_id=", 0), 0u);
    EXPECT_NE(handshakes_.Paths()[0].find("&relay_protocol=VPN&known_server="), std::string::npos);
    platform::PhoneBookEntry entry;
    ASSERT_EQ(remoteAccess_->GetEntryProperties(platform::kVpnEntryName, entry), 0u);
    EXPECT_EQ(entry.serverAddress, kFirst.ipAddress);
    EXPECT_EQ(entry.options, 0x1B18u);
    EXPECT_EQ(entry.options2, 0x57u);
    EXPECT_EQ(entry.netProtocols, 4u);
    EXPECT_EQ(entry.framingProtocol, 1u);
    EXPECT_EQ(entry.deviceType, "vpn");
    EXPECT_EQ(entry.encryptionType, 1u);
    EXPECT_EQ(entry.vpnStrategy, 3u);
    EXPECT_EQ(platform::SimulatedPreSharedKey(platform::kVpnEntryName), kPreSharedKey);
    ASSERT_EQ(Links().size(), 1u);
    EXPECT_EQ(Links()[0].entryName, platform::kVpnEntryName);

    // The argument is empty, so the id can only come from the transport itself: the address that
    // the link gave the client.
    EXPECT_EQ(transport.SessionId({}), UTF8ToWString(kClientAddress));
    EXPECT_EQ(transport.LastErrorText(), L"0");
    EXPECT_EQ(transport.GetSessionInfo().GetL2TPIpsecPSK(), kPreSharedKey);
    EXPECT_EQ(connection.UpdatedSessionInfo().GetLocalHttpProxyPort(), kHttpPort + 1);
    EXPECT_EQ(settings_.DefaultProxy(), "http=127.0.0.1:18081;https=127.0.0.1:18081");
    // The server that worked is put at the very front.
    EXPECT_EQ(ListOrder(), (std::vector<std::string>{kFirst.ipAddress, kNoVpn.ipAddress, kSecond.ipAddress}));
    EXPECT_EQ(log_.Count(L"VPN connecting to server..."), 1);
    EXPECT_EQ(log_.Count(L"VPN successfully connected."), 1);
  }
  EXPECT_TRUE(Links().empty());
  EXPECT_FALSE(EntryExists());
  EXPECT_EQ(settings_.DefaultProxy(), "user-proxy:3128");
  EXPECT_EQ(log_.Count(L"VPN disconnected."), 1);
  // The id is the session's, and outlives the link for its final report.
  EXPECT_EQ(transport.SessionId({}), UTF8ToWString(kClientAddress));
}

// Each case makes two attempts with the same transport and connection: one that fails with the
// given code and one after the script is set right. The failure turns the list from kNoVpn,
// kFirst, kSecond into kNoVpn, kSecond, kFirst, so the second attempt finds kSecond as the first
// server that offers the VPN.
TEST_F(VPNTransportTest, FailedDialKeepsItsCodeAndTheNextAttemptTakesTheNextServer) {
  struct Case {
    std::uint32_t error;
    std::wstring text;
  };
  const std::vector<Case> cases = {
      {platform::ERROR_AUTHENTICATION_FAILURE,
       L"The server did not accept the user name, password or pre-shared key."},
      // A system without the VPN client says so in the log, and the run goes on.
      {platform::ERROR_VPN_NOT_AVAILABLE,
       L"L2TP/IPsec VPN is not available on this system: the simulated VPN was told to fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    LogLines log;
    // The case before ended with a connection to kSecond, which put it at the front. Without a
    // fresh list this case would begin with kSecond, and the order checked below would not hold.
    ServerList("VPN", "").WriteListToSystem({kNoVpn, kFirst, kSecond});
    platform::SimulatedDialScript failing = QuickDial();
    failing.failWithError = c.error;
    Script(failing);
    VPNTransport transport(Options());
    TransportConnection connection(Services());
    ASSERT_EQ(Attempt(connection, transport), "TryNextServer");

    EXPECT_EQ(log.Count(L"VPN connection failed: " + c.text + L" (" + std::to_wstring(c.error) + L")"), 1);
    EXPECT_EQ(log.Count(L"VPN server connection failed."), 1);
    EXPECT_EQ(transport.LastErrorText(), std::to_wstring(c.error));
    EXPECT_EQ(transport.GetConnectionState(), VPNConnectionState::Failed);
    EXPECT_TRUE(Links().empty());
    EXPECT_FALSE(EntryExists());
    EXPECT_EQ(ListOrder(), (std::vector<std::string>{kNoVpn.ipAddress, kSecond.ipAddress, kFirst.ipAddress}));
    EXPECT_EQ(settings_.DefaultProxy(), "user-proxy:3128");

    Script(QuickDial());
    ASSERT_EQ(Attempt(connection, transport), "connected");
    // Two, although the list holds three: kNoVpn does not count as a known server for this
    // transport.
    EXPECT_EQ(log.Count(L"VPN connecting to next server of 2 known servers..."), 1);
    platform::PhoneBookEntry entry;
    ASSERT_EQ(remoteAccess_->GetEntryProperties(platform::kVpnEntryName, entry), 0u);
    EXPECT_EQ(entry.serverAddress, kSecond.ipAddress);
  }
  EXPECT_EQ(handshakes_.Servers(), (std::vector<std::string>{kFirst.ipAddress, kSecond.ipAddress,
                                                             kFirst.ipAddress, kSecond.ipAddress}));
}

TEST_F(VPNTransportTest, FailedHandshakeMovesOnWithoutDialling) {
  handshakes_.fail = true;
  VPNTransport transport(Options());
  TransportConnection connection(Services());
  EXPECT_EQ(Attempt(connection, transport), "TryNextServer");
  EXPECT_EQ(log_.Count(L"Handshake failed"), 1);
  EXPECT_EQ(log_.Count(L"VPN server connection failed."), 1);
  EXPECT_FALSE(EntryExists());
  EXPECT_EQ(ListOrder(), (std::vector<std::string>{kNoVpn.ipAddress, kSecond.ipAddress, kFirst.ipAddress}));
}

TEST_F(VPNTransportTest, LinkThatDropsEndsTheConnectionAsAnUnexpectedDisconnectAndTheNextAttemptDialsAnew) {
  VPNTransport transport(Options());
  TransportConnection connection(Services());
  ASSERT_EQ(Attempt(connection, transport), "connected");

  ASSERT_EQ(platform::DropSimulatedLinks(), 0);
  connection.AwaitEnd();
  EXPECT_NE(signal_.CheckSignal(StopReason::UnexpectedDisconnect), 0u);
  EXPECT_EQ(transport.GetConnectionState(), VPNConnectionState::Disconnected);
  EXPECT_EQ(log_.Count(L"VPN disconnected."), 1);
  EXPECT_TRUE(Links().empty());
  EXPECT_FALSE(EntryExists());

  // Reasons stay raised until they are removed. Establish watches for all of them, so the next
  // attempt would stop at once if UnexpectedDisconnect were still set.
  signal_.RemoveReasons(StopReason::All);
  ASSERT_EQ(Attempt(connection, transport), "connected");
  // The earlier success put kFirst at the front and the drop did not move it, so the new attempt
  // goes to the same server, with a handshake of its own.
  EXPECT_EQ(handshakes_.Servers(), (std::vector<std::string>{kFirst.ipAddress, kFirst.ipAddress}));
  EXPECT_EQ(Links().size(), 1u);
}

// A dial that is still under way when the attempt ends is hung up, and the same
// transport dials the next time.
TEST_F(VPNTransportTest, DialCutShortLeavesNoLinkAndTheTransportDialsAgain) {
  // Its first state comes after half a minute.
  platform::SimulatedDialScript slow = QuickDial();
  slow.progressStates = 1;
  slow.stepMilliseconds = 30000;
  struct Case {
    std::string name;
    bool userStops;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"the user stops", true, "UserDisconnect"},
      {"the dial stays in one state too long", false, "TryNextServer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::Progress(c.name);
    LogLines log;
    signal_.RemoveReasons(StopReason::All);
    ServerList("VPN", "").WriteListToSystem({kFirst, kSecond});
    Script(slow);
    VPNTransport transport(Options());
    TransportConnection connection(Services());
    std::thread stopper;
    if (c.userStops) {
      // Attempt blocks this thread until the outcome is known, so the stop has to come from
      // another one. It waits for Connecting so that the stop falls into an attempt under way and
      // not before it.
      stopper = std::thread([&] {
        tovtest::WaitFor([&] { return transport.GetConnectionState() == VPNConnectionState::Connecting; },
                         kDeadline);
        signal_.AddReasons(StopReason::UserDisconnect);
      });
    }
    EXPECT_EQ(Attempt(connection, transport), c.outcome);
    // Joined before the case ends: the thread uses transport by reference, and destroying a
    // std::thread that is still joinable ends the program. In the second case no thread was
    // started, so there is nothing to join.
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(Links().empty());
    EXPECT_FALSE(EntryExists());
    // A stop is not the server's fault.
    EXPECT_EQ(log.Count(L"VPN server connection failed."), c.userStops ? 0 : 1);
    // A stop keeps the order kFirst, kSecond. The dial that took too long counts against the
    // server, and kFirst goes behind kSecond.
    EXPECT_EQ(ListOrder(), c.userStops ? Addresses({kFirst, kSecond}) : Addresses({kSecond, kFirst}));

    signal_.RemoveReasons(StopReason::All);
    Script(QuickDial());
    EXPECT_EQ(Attempt(connection, transport), "connected");
    EXPECT_EQ(log.Count(L"Invalid VPN connection state in Establish (1)"), 0);
  }
}

// Each case fails for a reason that moving on to another server would not mend, so Cancel is
// raised on the signal and the run ends with a StopException instead of asking for the next
// server. Establish is called directly here to catch that exception.
TEST_F(VPNTransportTest, RunEndsWhereTheVpnCannotWork) {
  struct Case {
    std::string name;
    platform::WindowsVersion version;
    bool versionKnown;
    ServerEntries servers;
    std::wstring line;
  };
  // XP is version 5.1, so 5.0 and 4.10 are refused by number. The third case gives 6.1, which
  // would do, but the query reports failure, and an unknown version is treated as too old.
  const std::vector<Case> cases = {
      {"Windows 2000", {5, 0}, true, {kFirst}, L"VPN requires Windows XP or greater"},
      {"older still", {4, 10}, true, {kFirst}, L"VPN requires Windows XP or greater"},
      {"version unknown", {6, 1}, false, {kFirst}, L"VPN requires Windows XP or greater"},
      {"no server offers the VPN", {6, 1}, true, {kNoVpn}, L"No known servers support this transport type."},
      {"no servers", {6, 1}, true, {}, L"No known servers support this transport type."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    // Cancel, raised by the case before, would otherwise still be set and make the check for it
    // below pass by itself.
    signal_.RemoveReasons(StopReason::All);
    ServerList("VPN", "").WriteListToSystem(c.servers);
    version_ = c.version;
    versionKnown_ = c.versionKnown;
    VPNTransport transport(Options());
    TransportConnection connection(Services());
    bool stopped = false;
    try {
      connection.Establish({&signal_, StopReason::All}, transport, nullptr, nullptr, nullptr, nullptr, false);
    } catch (const StopSignal::StopException&) {
      stopped = true;
    }
    EXPECT_TRUE(stopped);
    EXPECT_NE(signal_.CheckSignal(StopReason::Cancel), 0u);
    EXPECT_EQ(log.Count(c.line), 1);
    EXPECT_EQ(log.Count(L"VPN server connection failed."), 0);
    EXPECT_FALSE(EntryExists());
  }
  EXPECT_TRUE(handshakes_.Paths().empty());
}

// A server needs the VPN capability, and then either the handshake capability or a temporary
// connection for its handshake. VPN alone passes with a temporary connection and fails without;
// handshake without VPN fails even when one is possible.
TEST_F(VPNTransportTest, ServersItCanUseOfferTheVpnAndAWayToTheirHandshake) {
  struct Case {
    std::vector<std::string> capabilities;
    bool temporaryConnectionPossible;
    bool supported;
  };
  const std::vector<Case> cases = {
      {{"VPN", "handshake"}, false, true}, {{"VPN"}, true, true},          {{"VPN"}, false, false},
      {{"handshake"}, true, false},        {{"SSH", "OSSH"}, true, false},
  };
  for (const Case& c : cases) {
    VPNTransportOptions options = Options();
    options.canConnectTemporarily = [&](const ServerEntry&) { return c.temporaryConnectionPossible; };
    VPNTransport transport(options);
    EXPECT_EQ(transport.ServerSupportsTransport(WithCapabilities("127.0.0.5", c.capabilities)), c.supported)
        << testing::PrintToString(c.capabilities) << " " << c.temporaryConnectionPossible;
  }
}

TEST_F(VPNTransportTest, TheCatalogueCarriesTheVpnAndItsServerList) {
  const std::unique_ptr<TransportCatalog> catalog = MakeDefaultTransportCatalog({}, {}, Options());
  std::unique_ptr<ITransport> vpn = catalog->CreateTransport(L"VPN");
  ASSERT_NE(vpn, nullptr);
  EXPECT_EQ(vpn->DisplayName(), L"VPN");
  EXPECT_TRUE(vpn->ClientRunsSessionProtocol());
  EXPECT_EQ(catalog->CreateTransport(L"vpn"), nullptr);
  // A server without a web server of its own in reach gets its handshake
  // through the tunnel-core transport's one-off connection.
  EXPECT_TRUE(vpn->ServerSupportsTransport(WithCapabilities("127.0.0.5", {"VPN"})));

  const std::vector<std::string> discovered = {Line(Entry("10.9.0.1")), Line(Entry("10.9.0.2")),
                                               Line(Entry("10.9.0.3"))};
  catalog->AddDiscoveredServers(discovered, std::nullopt);
  EXPECT_EQ(log_.Count(L"Discovered new Tovrane servers: 3 for Tovrane Tunnel; 3 for VPN"), 1);
  EXPECT_EQ(ServerList::GetListFromRegistryValue("ServersVPN").size(), 3u + 3u);
}

// The link is dialled straight through remoteAccess_, as if an earlier run had left it. The
// transport made afterwards never dials, yet its short life is enough to end the link under the
// VPN's entry name and remove the entry.
TEST_F(VPNTransportTest, LinkLeftFromBeforeIsHungUpWhenATransportGoes) {
  ASSERT_EQ(remoteAccess_->SetEntryProperties(platform::kVpnEntryName, {}), 0u);
  std::atomic<bool> connected{false};
  platform::RasConnectionHandle leftOver = 0;
  // A return of 0 does not yet mean connected. Progress comes through the callback, perhaps on
  // another thread, which is why connected is atomic and the test waits for it before it makes the
  // transport.
  ASSERT_EQ(remoteAccess_->Dial(
                {platform::kVpnEntryName, "user", "kobilunt"},
                [&](const platform::DialProgress& progress) {
                  connected = progress.state == platform::RasConnectionState::Connected;
                  return true;
                },
                &leftOver),
            0u);
  ASSERT_TRUE(tovtest::WaitFor([&] { return connected.load(); }, kDeadline));

  { VPNTransport gone(Options()); }
  EXPECT_TRUE(Links().empty());
  EXPECT_FALSE(EntryExists());
}

}  // namespace
}  // namespace transportstest
