// The client's connection over the tunnel-core transport, end to end: the
// connection manager, the catalogue's "CoreTransport", the real tunnel-core
// program (extracted from this test's resource 131), the relay program's web API
// and SSH endpoint, and a web page served on loopback that is fetched through
// the local SOCKS and HTTP proxies.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config/registry_functions.h"
#include "core/connection_manager.h"
#include "downloads/upgrade.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"
#include "platform/internet_settings.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/window_messages.h"
#include "servers/server_list.h"
#include "tests/e2e/transport_e2e_support.h"
#include "tests/helpers/proxy-engine/proxy_test_support.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/ports.h"
#include "tests/support/relay_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_for.h"
#include "tools/package_signing.h"
#include "transports/default_transport_catalog.h"
#include "transports/leak_check.h"
#include "ui/browser.h"

namespace {

namespace fs = std::filesystem;
using tovtest::FreePort;
using tovtest::ReadFile;

using tovtest::AwaitState;
using tovtest::DefaultProxy;
using tovtest::Fetch;
using tovtest::HttpProxy;
using tovtest::kEndToEndDeadline;
using tovtest::kUsersOwnProxy;
using tovtest::RecordingNotifier;
using tovtest::SocksProxy;

// The same constant keys the storage header, the stored file and the download URL, so the three
// agree on where the package lies.
constexpr const char* kUpgradePath = "/upgrades/tovrane3.upgrade";
constexpr const char* kPage = "a page from the far side of the tunnel";

// The relay program as one server of the network: its web API (handshake) and
// its SSH endpoint, on ports that stay the same when it is started again.
class Relay {
 public:
  explicit Relay(const std::string& homepage) {
    options_.handshake = Json::Value(Json::objectValue);
    options_.handshake["homepages"].append(homepage);
  }

  // Offers an upgrade to version 2 whose package the storage holds.
  void OfferUpgrade(const std::string& package) {
    // The version is given as the string "2" twice, here in the handshake and below in the header
    // of the stored package.
    options_.handshake["upgrade_client_version"] = "2";
    options_.adjust = [](Json::Value& config) {
      config["storage_headers"][kUpgradePath]["x-amz-meta-tovrane-client-version"] = "2";
    };
    // No relay process may exist yet, so the package waits here until Start puts it into storage.
    // Call this before Start. An empty package makes Start store nothing.
    upgradePackage_ = package;
  }

  // Used for the first start and for a restart. The new process is built before the assignment
  // destroys the old object, so a restart needs Kill first, or two relays would want the same
  // ports.
  void Start() {
    process_ = std::make_unique<tovtest::RelayProcess>(options_);
    ASSERT_GT(process_->Port(), 0) << process_->Output();
    ASSERT_GT(process_->SshPort(), 0) << process_->Output();
    // From here on the options describe the relay that is running, so the next Start asks for the
    // same ports and a server entry the client has already saved still fits.
    options_ = process_->SameOptions();
    if (!upgradePackage_.empty()) process_->PutStorageFile(kUpgradePath, upgradePackage_);
  }

  // Gives a JSON array with one download location, its URL in Base64. It reads the port from the
  // running relay, so it needs an earlier Start.
  std::string UpgradeUrls() {
    Json::Value item;
    item["URL"] = Base64Line("https://127.0.0.1:" + std::to_string(process_->Port()) + kUpgradePath);
    item["OnlyAfterAttempts"] = 0;
    item["SkipVerify"] = true;
    Json::Value urls(Json::arrayValue);
    urls.append(item);
    return WriteCompactJson(urls);
  }

  // Ends the process but keeps the object, and with it the options that the next Start launches
  // from.
  void Kill() { process_->Kill(); }

  // How the client knows it: the pinned certificate and host key of this build.
  ServerEntry Entry() { return process_->Entry(); }

 private:
  tovtest::RelayOptions options_;
  // Null until the first Start; UpgradeUrls, Kill and Entry dereference it without a check.
  std::unique_ptr<tovtest::RelayProcess> process_;
  std::string upgradePackage_;
};

// Runs a real connection against one relay on this computer. SetUp leaves the manager stopped, so
// a test can still change settings before it calls Start. Results are then read from the
// notifier's ports, the log lines, the proxy settings, the process list and the pages the browser
// script wrote down.
class CoreTransportEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An exit that an earlier case of this process signalled is over.
    GlobalStopSignal::Shared().RemoveReasons(StopReason::All);
    // The browser that opens home pages writes down what it was asked to open.
    std::ofstream(browserScript_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << browserLog_.string() << "'\n";
    // The stream above was a temporary, so the script is already written and closed here. It
    // appends one line per argument: two addresses in one call give two lines.
    fs::permissions(browserScript_, fs::perms::owner_all);
    setenv("BROWSER", browserScript_.c_str(), 1);

    // Has to come before a manager starts, since the tests compare the settings after a stop or a
    // failure with kUsersOwnProxy.
    ASSERT_NO_FATAL_FAILURE(tovtest::UseTheUsersOwnProxySettings());
    relay_.Start();
    // The entry comes from the running relay, hence after Start.
    ServerList("CoreTransport", "").WriteListToSystem({relay_.Entry()});
  }

  void TearDown() override {
    // Also runs after tests that have stopped the manager themselves, and after tests that ended
    // early on a failed ASSERT. The process check that follows relies on Stop having ended the
    // program.
    manager_.Stop(StopReason::Exit);
    EXPECT_TRUE(TunnelCoreProcesses().empty());
  }

  // Finds the program by the path of its extracted copy in the private temporary folder, so a
  // program running from another file is not counted. The folder must be available, as the
  // optional is dereferenced unchecked.
  static std::vector<pid_t> TunnelCoreProcesses() {
    return platform::ProcessesRunningFile(*platform::PrivateTempDirectory() / "tovrane-tunnel-core.exe");
  }

  std::vector<std::string> OpenedPages() const {
    std::vector<std::string> pages;
    std::istringstream lines(ReadFile(browserLog_));
    for (std::string line; std::getline(lines, line);) pages.push_back(line);
    return pages;
  }

  // Asks the notifier for the ports at each call, so after a reconnection it uses the latest ones
  // announced. The matching page text shows that the answer came from the origin.
  void ExpectPageThroughBothProxies() {
    EXPECT_EQ(Fetch(SocksProxy(notifier_.SocksPort()), origin_.Url("/page")), kPage);
    EXPECT_EQ(Fetch(HttpProxy(notifier_.HttpPort()), origin_.Url("/page")), kPage);
  }

  const fs::path browserScript_ = tovtest::SandboxRoot() / "browser.sh";
  const fs::path browserLog_ = tovtest::SandboxRoot() / "browser.log";
  tovtest::Origin origin_{kPage};
  // Must stay below origin_, whose address it takes as the home page; members are built in the
  // order they are declared.
  Relay relay_{origin_.Url("/home")};
  tovtest::LogLines log_;
  RecordingNotifier notifier_;
  std::unique_ptr<TransportCatalog> catalog_ = MakeDefaultTransportCatalog({}, tovtest::WithoutEmbeddedServers());
  // Kept last: Services() runs while this member is built and hands over plain pointers to
  // catalog_ and notifier_. Those must exist before the manager and, as destruction runs in
  // reverse, outlive it.
  ConnectionManager manager_{Services()};

 private:
  ConnectionManagerServices Services() {
    ConnectionManagerServices services;
    services.transports = catalog_.get();
    services.stateNotifier = &notifier_;
    services.openBrowser = [](const std::vector<std::wstring>& urls) { OpenBrowser(urls); };
    services.checkForLeaks = [](const SessionInfo& session, const std::wstring& query,
                                const StopCondition& stop) {
      return CheckProxiesForLeaks(session, query, stop);
    };
    return services;
  }
};

TEST_F(CoreTransportEndToEndTest, ConnectsCarriesPagesOpensTheHomePageAndCleansUp) {
  tovtest::Progress("starting");
  manager_.Start();
  AwaitState(manager_, ManagerState::Connected);
  const int socksPort = notifier_.SocksPort();
  const int httpPort = notifier_.HttpPort();
  ASSERT_NE(socksPort, 0);
  ASSERT_NE(httpPort, 0);

  tovtest::Progress("fetching through the proxies");
  ExpectPageThroughBothProxies();
  EXPECT_EQ(DefaultProxy(), "http=127.0.0.1:" + std::to_string(httpPort) + ";https=127.0.0.1:" +
                                std::to_string(httpPort) + ";socks=127.0.0.1:" + std::to_string(socksPort));
  // The browser script is a process of its own and may write its line after the state has become
  // Connected, so the test waits for it.
  ASSERT_TRUE(tovtest::WaitFor([&] { return !OpenedPages().empty(); }, kEndToEndDeadline));
  EXPECT_EQ(OpenedPages(), std::vector<std::string>{origin_.Url("/home")});
  EXPECT_EQ(TunnelCoreProcesses().size(), 1u);

  tovtest::Progress("stopping");
  manager_.Stop(StopReason::UserDisconnect);
  EXPECT_EQ(manager_.GetState(), ManagerState::Stopped);
  platform::ConnectionProxyOptions restored;
  platform::SystemInternetSettings().QueryConnectionProxy("", restored);
  // Compares the whole set of options, not just the proxy server string that DefaultProxy gives.
  EXPECT_EQ(restored, kUsersOwnProxy);
  // Checked without waiting: the program must be gone by the time Stop returns.
  EXPECT_TRUE(TunnelCoreProcesses().empty());
  EXPECT_EQ(OpenedPages().size(), 1u);
}

TEST_F(CoreTransportEndToEndTest, LostRelayIsReconnectedOnceItIsBack) {
  manager_.Start();
  AwaitState(manager_, ManagerState::Connected);
  const std::vector<pid_t> program = TunnelCoreProcesses();

  tovtest::Progress("killing the relay");
  relay_.Kill();
  // Seeing Starting first matters. Without it, the later wait for Connected could be met by the
  // state from before the relay was killed.
  AwaitState(manager_, ManagerState::Starting);
  tovtest::Progress("restarting the relay");
  relay_.Start();
  AwaitState(manager_, ManagerState::Connected);

  // The program made a new tunnel by itself; the connection went on.
  EXPECT_EQ(TunnelCoreProcesses(), program);
  ExpectPageThroughBothProxies();
  EXPECT_EQ(OpenedPages().size(), 1u);
}

TEST_F(CoreTransportEndToEndTest, ProgramThatDiesIsStartedAgain) {
  manager_.Start();
  AwaitState(manager_, ManagerState::Connected);
  const std::vector<pid_t> first = TunnelCoreProcesses();
  ASSERT_EQ(first.size(), 1u);

  tovtest::Progress("killing the tunnel-core program");
  ASSERT_EQ(kill(first[0], SIGKILL), 0);
  // Waits for the log line because the state may still read Connected just after the kill. One or
  // more is accepted, since several attempts may be needed.
  ASSERT_TRUE(tovtest::WaitFor([&] { return log_.Count(L"Still trying...") >= 1; }, kEndToEndDeadline));
  AwaitState(manager_, ManagerState::Connected);

  const std::vector<pid_t> second = TunnelCoreProcesses();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  ExpectPageThroughBothProxies();
  // The home page belongs to the first connection of the run only.
  EXPECT_EQ(OpenedPages().size(), 1u);
}

TEST_F(CoreTransportEndToEndTest, TakenHttpPortIsAPermanentFailure) {
  // Holds the port until the test ends. SOCK_CLOEXEC keeps programs started by the client from
  // inheriting the socket.
  platform::FileDescriptor taken(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int port = FreePort();
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(taken.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(taken.Get(), 4), 0);
  // The setting has to be in place before Start, so that the client asks for exactly the port that
  // is taken.
  ASSERT_TRUE(WriteRegistryDwordValue("LocalHTTPProxyPort", static_cast<std::uint32_t>(port)));

  manager_.Start();
  ASSERT_TRUE(tovtest::WaitFor(
      [&] { return log_.Count(L"HTTP proxy port not available: " + std::to_wstring(port)) == 1; },
      kEndToEndDeadline));
  AwaitState(manager_, ManagerState::Stopped);
  // A failure that no server can help is not retried.
  EXPECT_EQ(log_.Count(L"Still trying..."), 0);
  EXPECT_EQ(log_.Count(L"Tovrane Tunnel connection failed."), 1);
  EXPECT_EQ(DefaultProxy(), kUsersOwnProxy.proxyServer);
  EXPECT_TRUE(OpenedPages().empty());
}

// The main window as the page's side of the client sees it: the notices for the
// page and the log lines, in order. Installed for its life.
class PageWindow : public platform::IMainWindow {
 public:
  // The main window is one per process, so two of these must not overlap. The destructor sets it
  // to null, not back to an earlier window.
  PageWindow() { platform::SetMainWindow(this); }
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;
  ~PageWindow() override { platform::SetMainWindow(nullptr); }

  // Keeps the notices meant for the page and drops other messages, though it returns true for
  // both. The lock lets one thread post while the test reads.
  bool Post(platform::WindowMessage message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (message.message == platform::WM_TOV_ADD_NOTICE) notices_.push_back(WStringToUTF8(message.text));
    return true;
  }
  // The data of the notices of that type posted so far.
  std::vector<Json::Value> Notices(const std::string& type) const {
    // Returns copies, so the caller needs no lock. For type "A", the text
    // {"noticeType":"A","data":{"x":1}} yields {"x":1}; text that does not parse, or has another
    // type or none, is skipped.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Json::Value> found;
    for (const std::string& text : notices_) {
      Json::Value notice;
      if (ParseJsonLenient(text, notice) && notice["noticeType"] == type) found.push_back(notice["data"]);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> notices_;
};

class CoreTransportUpgradeTest : public CoreTransportEndToEndTest {
 protected:
  // The offer is made before the base SetUp, because that starts the relay, and the relay takes
  // its handshake and stored package at its start.
  void SetUp() override {
    fs::create_directories(program_.parent_path());
    std::ofstream(program_, std::ios::binary) << kOldProgram;
    fs::permissions(program_, fs::perms::owner_all);
    newProgram_ = ReadFile(TOV_UPGRADE_MARKER_PROGRAM);
    // The new program is Base64 encoded, then signed with this test's private key. The test hands
    // the matching public key to the client's transport.
    relay_.OfferUpgrade(
        MakeSignedDataPackage(key_.privateKeyPem, Base64Line(newProgram_), PackageForm::Gzip));
    CoreTransportEndToEndTest::SetUp();
  }

  std::string LogText() const {
    std::string text;
    for (const std::wstring& line : log_.Lines()) text += WStringToUTF8(line) + "\n";
    return text;
  }

  // Differs from the new program, so the test can tell which of the two lies at the installed path
  // and which at ".orig".
  static constexpr const char* kOldProgram = "#!/bin/sh\nexit 0\n";
  const SigningKeyPair key_ = MakeSigningKeyPair();
  const fs::path program_ = tovtest::SandboxRoot() / "installed" / "tovrane3";
  std::string newProgram_;
};

TEST_F(CoreTransportUpgradeTest, TheProgramDownloadsTheOfferedUpgradeWhichTheClientPavesAndStarts) {
  // Installed before the manager starts, to catch the first notices, and declared before it, so
  // that it is removed after the manager is destroyed.
  PageWindow window;
  CoreTransportOptions options = tovtest::WithoutEmbeddedServers();
  options.upgradeSigningKey = key_.publicKey;
  options.upgradeDownloadUrls = relay_.UpgradeUrls();
  // The fixture's catalogue was built before the relay had a port and carries no upgrade options,
  // so this test makes its own catalogue and manager. The fixture's manager is left unstarted.
  const std::unique_ptr<TransportCatalog> catalog = MakeDefaultTransportCatalog({}, options);
  ConnectionManagerServices services;
  services.transports = catalog.get();
  services.stateNotifier = &notifier_;
  services.writeUpgrade = WriteUpgradeService(program_);
  services.relaunchProgram = RelaunchProgramService(program_);
  ConnectionManager manager(services);
  manager.Start();
  tovtest::Progress("waiting for the upgrade");
  ASSERT_TRUE(tovtest::WaitFor(
      [&] {
        return log_.Count(
                   L"Tovrane has been updated. The new version will launch the next time Tovrane starts.") ==
               1;
      },
      kEndToEndDeadline))
      << LogText();
  EXPECT_EQ(log_.Count(L"A client upgrade has been downloaded..."), 1);
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing two whole programs.
  EXPECT_TRUE(ReadFile(program_) == newProgram_);
  EXPECT_EQ(ReadFile(program_.string() + ".orig"), kOldProgram);
  // The page hears of the regions the program can use, and the log says them.
  const std::vector<Json::Value> regions = window.Notices("AvailableEgressRegions");
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0]["regions"][0], "CA");
  EXPECT_EQ(log_.Count(L"Available egress regions: [\n\t\"CA\"\n]\n"), 1);

  tovtest::Progress("the connection ends: the new program starts");
  const std::vector<pid_t> program = TunnelCoreProcesses();
  ASSERT_EQ(program.size(), 1u);
  // Replacing the file does not start it. Ending the tunnel ends the connection, and the ".ran"
  // file awaited next is the sign that the new program ran.
  ASSERT_EQ(kill(program[0], SIGKILL), 0);
  ASSERT_TRUE(tovtest::WaitFor([&] { return fs::exists(program_.string() + ".ran"); }, kEndToEndDeadline));
  // TearDown stops the fixture's manager, not this one.
  manager.Stop(StopReason::Exit);
}

TEST_F(CoreTransportEndToEndTest, PortsOfTheLastRunAreKeptWhenTheClientStartsAgain) {
  manager_.Start();
  AwaitState(manager_, ManagerState::Connected);
  const int socksPort = notifier_.SocksPort();
  const int httpPort = notifier_.HttpPort();
  // The first run must end before the second starts, or it would still hold the ports that the
  // second is expected to get.
  manager_.Stop(StopReason::UserDisconnect);

  tovtest::Progress("a new run of the client");
  // A fresh notifier, so the ports compared below are those the second manager announced and not
  // leftovers of the first.
  RecordingNotifier again;
  ConnectionManagerServices services;
  services.transports = catalog_.get();
  services.stateNotifier = &again;
  ConnectionManager next(services);
  next.Start();
  ASSERT_TRUE(tovtest::WaitFor([&] { return next.GetState() == ManagerState::Connected; }, kEndToEndDeadline));
  EXPECT_EQ(again.SocksPort(), socksPort);
  EXPECT_EQ(again.HttpPort(), httpPort);
  next.Stop(StopReason::Exit);
}

}  // namespace

namespace {

// The session's server and its request query as the manager would use them.
std::wstring RequestQuery(const ServerEntry& entry) {
  // The secret goes in without percent-encoding, so it must consist of characters that can stand
  // in a query. A secret of "ab12" gives "?server_secret=ab12".
  return L"?server_secret=" + UTF8ToWString(entry.webServerSecret);
}

}  // namespace

TEST_F(CoreTransportEndToEndTest,
       TheLeakCheckPassesTheTunnelsProxiesAndNamesAProxyThatGoesStraightToTheServer) {
  manager_.Start();
  AwaitState(manager_, ManagerState::Connected);
  // This verdict comes from the check the manager runs through its checkForLeaks service; the
  // cases further down call the same function directly. EXPECT lets those cases run even if this
  // one fails.
  EXPECT_TRUE(tovtest::WaitFor(
      [&] {
        return log_.Count(
                   L"Leak check: SOCKS and HTTP traffic leaves through the tunnel, and host names are "
                   L"looked up at its far end") == 1;
      },
      kEndToEndDeadline))
      << [&] {
           // The lambda is called on the spot, but streamed operands are evaluated just on
           // failure, so the log is gathered only then.
           std::string lines;
           for (const auto& line : log_.Lines()) lines += WStringToUTF8(line) + "\n";
           return lines;
         }();

  // Proxies that connect straight from this computer, in place of each of the
  // tunnel's in turn.
  helpertest::EngineOnThread direct;
  SessionInfo session;
  session.Set(relay_.Entry());
  const struct {
    int socksPort;
    int httpPort;
    std::wstring verdict;
  } cases[] = {
      {direct.SocksPort(), notifier_.HttpPort(),
       L"Leak check: WARNING: SOCKS traffic reached the server directly from this computer (seen from "
       L"127.0.0.1)"},
      {notifier_.SocksPort(), direct.HttpPort(),
       L"Leak check: WARNING: HTTP traffic reached the server directly from this computer (seen from "
       L"127.0.0.1)"},
  };
  for (const auto& leaky : cases) {
    // The SOCKS port goes last here although it comes first in the case, and the HTTP port is
    // passed twice.
    session.SetLocalProxyPorts(leaky.httpPort, leaky.httpPort, leaky.socksPort);
    EXPECT_EQ(CheckProxiesForLeaks(session, RequestQuery(relay_.Entry()), StopCondition{}), leaky.verdict);
  }

  // The VPN transport offers no SOCKS proxy: nothing to check.
  session.SetLocalProxyPorts(notifier_.HttpPort(), notifier_.HttpPort(), 0);
  // No value at all, as opposed to a verdict text, means that no check was made; a SOCKS port of 0
  // leads to it.
  EXPECT_EQ(CheckProxiesForLeaks(session, RequestQuery(relay_.Entry()), StopCondition{}), std::nullopt);
}
