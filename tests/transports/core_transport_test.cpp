#include "transports/core_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "tests/support/log_lines.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_for.h"
#include "tests/transports/core_transport_support.h"
#include "tests/transports/test_transport.h"
#include "tools/package_signing.h"
#include "transports/transport_connection.h"

namespace coretransporttest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transportstest::Outcome;

// Upper limit for waits on the program, so a notice that never comes ends in a failed check and
// not in a hang.
constexpr auto kDeadline = 30s;
// This port and the next must match the numbers written into the JSON of Connected() and into the
// expected proxy string and log lines.
constexpr int kSocksPort = 10800;
constexpr int kHttpPort = 10801;
constexpr const char* kUserProxy = "user-proxy:3128";

const std::string kSentinel = Notice("Sentinel");
// The length is given because the text holds a null byte, at which a plain C string would end: 1 +
// 15 + 1 + 5 = 22 bytes. The literal is split after \x7f because the E that follows is a
// hexadecimal digit and would be read as part of the escape.
const std::string kExecutable(
    "\x7f"
    "ELF new version\0bytes",
    22);

// The lines of a program whose tunnel comes up at once.
std::vector<std::string> Connected() {
  // The "Tunnels" notice comes last, so both ports are already known when the tunnel counts as up
  // and Establish returns.
  return {"print " + Notice("ListeningSocksProxyPort", R"({"port":10800})"),
          "print " + Notice("ListeningHttpProxyPort", R"({"port":10801})"),
          "print " + Notice("Tunnels", R"({"count":1})")};
}

// Lets a test append its own commands to Connected(). The right-hand operand has to name its
// vector type, since a bare brace list cannot be an operand of +. The first list is taken by
// value, so a temporary is extended without copying its strings.
std::vector<std::string> operator+(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

int CountStartingWith(const tovtest::LogLines& log, const std::wstring& prefix) {
  // Counts prefixes because the tail of some lines, such as the text of a parse exception, is not
  // fixed by these tests. Searching backwards from position 0 can match at the start of the line
  // and nowhere else.
  int count = 0;
  for (const std::wstring& line : log.Lines()) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

std::string DataFolder() { return platform::ApplicationDataDirectory().string(); }

// The one path at which the transport accepts a download. A notice that names another file is
// refused, as the case UpgradeElsewhereIsRefused shows.
std::string UpgradeFile() { return DataFolder() + "/tovrane3.exe.upgrade"; }

// The configuration files of the two kinds of run, which can hold the upstream
// proxy's credentials.
bool ConfigurationLeft() {
  // Looks for both names whatever the kind of run, so a false result means that neither file is
  // there.
  return fs::exists(DataFolder() + "/tovrane.config") || fs::exists(DataFolder() + "/url_proxy.config");
}

std::string ReadKeyFile(const std::string& name) {
  // A key file that cannot be opened gives an empty string here, so the mistake shows up later,
  // when the key is used.
  std::ifstream file(fs::path(TOV_CHANNEL_KEYS_DIR) / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A package as the network's storage serves one: the executable in Base64,
// signed, gzip-compressed.
void WritePackage(const std::string& path, const std::string& executable,
                  const std::string& keyFile = "upgrade_signing_key.pem") {
  // The stream is a temporary that closes at the end of this statement, so the whole package is on
  // disk before the function returns and a script can be released to announce it.
  std::ofstream(path, std::ios::binary)
      << MakeSignedDataPackage(ReadKeyFile(keyFile), Base64Line(executable), PackageForm::Gzip);
}

// Every test has a transport, a stop signal of its own, proxy settings in memory
// in which the user's own proxy was saved, and receivers that record.
class CoreTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user's proxy has to be in the settings before the startup work runs, since that is the
    // value the tests expect back after a disconnect.
    settings_.SetConnectionProxy("", {platform::PROXY_TYPE_PROXY, kUserProxy, ""});
    DoStartupSystemProxyWork({&settings_, nullptr});
    platform::SetMainWindow(&window_);
  }

  void TearDown() override {
    // The connection ends before the window is detached, because the program's last notices can
    // still be posted during the teardown. Several tests have already torn the connection down
    // themselves, so a second call must do no harm.
    connection_.TearDown();
    platform::SetMainWindow(nullptr);
    // Whatever the test did, no copy of the program outlives its transport.
    for (const char* name : {"tovrane-tunnel-core.exe", "tovrane-url-proxy.exe"}) {
      EXPECT_TRUE(platform::ProcessesRunningFile(*platform::PrivateTempDirectory() / name).empty()) << name;
    }
  }

  // Watches for any stop reason, and shares signal_ with the test, which can both raise a reason
  // and read the ones raised by the connection.
  StopCondition Stop() { return {&signal_, StopReason::All}; }

  // As the main connection (with the receivers) or as a one-off connection to
  // the temporary entry (without them).
  void Establish(const ServerEntry* tempEntry = nullptr, bool withPaver = true) {
    // The temporary entry alone decides the kind of run: with one, both receivers are withheld and
    // the last argument is true. Without one, withPaver can still hold back the paver while the
    // reconnect receiver stays.
    const bool oneOff = tempEntry != nullptr;
    connection_.Establish(Stop(), *transport_, oneOff ? nullptr : &receiver_,
                          oneOff || !withPaver ? nullptr : &paver_, nullptr, tempEntry, oneOff);
  }

  // Lets the script go on past "await NAME" and waits until the notice that it
  // prints next has reached the page, so everything before it has been handled.
  void ReleaseAndAwaitSentinel(const std::string& name, size_t sentinels = 1) {
    // The sentinel count is a total since the window was made, as the window never forgets a
    // notice. A second release in the same test must therefore ask for 2, or the first sentinel
    // would satisfy it at once. On a timeout the ASSERT leaves this helper, not the calling test.
    script_.Release(name);
    ASSERT_TRUE(tovtest::WaitFor(
        [&] {
          const auto types = window_.NoticeTypes();
          return static_cast<size_t>(std::count(types.begin(), types.end(), "Sentinel")) >= sentinels;
        },
        kDeadline));
  }

  // The mark is an earlier size of the same list. That list only grows, so the range erased here
  // stays within bounds.
  std::vector<std::string> PostedSince(size_t mark) {
    std::vector<std::string> types = window_.NoticeTypes();
    types.erase(types.begin(), types.begin() + static_cast<long>(mark));
    std::erase(types, "Sentinel");
    return types;
  }

  // Takes the program's path from the last recorded command line, so it is false before the first
  // start. The record outlives the process, which lets the same call show later that the program
  // is gone.
  bool ProgramRuns() {
    const auto runs = script_.Runs();
    return !runs.empty() && !platform::ProcessesRunningFile(runs.back().at(0)).empty();
  }

  // Members are destroyed in reverse order, so the connection goes first, while the settings,
  // signal, receivers and transport it was given still exist. Keep connection_ last and settings_
  // before it, as its initializer takes the address of settings_.
  transportstest::MemoryInternetSettings settings_;
  StopSignal signal_;
  RecordingWindow window_;
  RecordingReceiver receiver_;
  RecordingPaver paver_;
  CoreScript script_;
  tovtest::LogLines log_;
  // Held by pointer so that a test can put in a transport with other options, which must happen
  // before Establish hands it to the connection.
  std::unique_ptr<CoreTransport> transport_ = std::make_unique<CoreTransport>();
  TransportConnection connection_{TransportConnectionServices{{&settings_, nullptr}, {}}};
};

TEST_F(CoreTransportTest, ConnectsWithThePortsOfTheNoticesAndStopsTheProgram) {
  script_.Write(Connected() + std::vector<std::string>{"wait"});
  // A leftover download that connecting is expected to delete, as checked below. Tests that need
  // an upgrade file therefore write it after Establish.
  std::ofstream(UpgradeFile()) << "left from an earlier run";

  Establish();

  const SessionInfo session = connection_.UpdatedSessionInfo();
  EXPECT_EQ(session.GetLocalSocksProxyPort(), kSocksPort);
  EXPECT_EQ(session.GetLocalHttpProxyPort(), kHttpPort);
  // The program announces one HTTP port, and HTTPS traffic is expected to use it too.
  EXPECT_EQ(session.GetLocalHttpsProxyPort(), kHttpPort);
  EXPECT_EQ(settings_.DefaultProxy(), "http=127.0.0.1:10801;https=127.0.0.1:10801;socks=127.0.0.1:10800");
  EXPECT_TRUE(transport_->IsConnected());
  for (const wchar_t* line :
       {L"Tovrane Tunnel connecting...", L"SOCKS proxy is running on localhost port 10800.",
        L"HTTP proxy is running on localhost port 10801.", L"Tovrane Tunnel successfully connected."}) {
    EXPECT_EQ(log_.Count(line), 1) << WStringToUTF8(line);
  }
  EXPECT_FALSE(fs::exists(UpgradeFile()));

  const auto runs = script_.Runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::string temp = platform::PrivateTempDirectory()->string();
  // Compares the whole command line, so an added, missing or reordered argument fails here.
  EXPECT_EQ(runs[0], (std::vector<std::string>{temp + "/tovrane-tunnel-core.exe", "--config",
                                               DataFolder() + "/tovrane.config", "--serverList",
                                               DataFolder() + "/server_list.dat"}));
  EXPECT_TRUE(ProgramRuns());
  // The configuration has to exist while the program runs, which gives the check after the
  // teardown its meaning.
  EXPECT_TRUE(ConfigurationLeft());

  connection_.TearDown();
  EXPECT_FALSE(ProgramRuns());
  EXPECT_FALSE(ConfigurationLeft());
  EXPECT_EQ(settings_.DefaultProxy(), kUserProxy);
  EXPECT_EQ(log_.Count(L"Tovrane Tunnel disconnected."), 1);
  // A teardown asked for by the caller must not raise a stop reason, unlike a program that ends by
  // itself.
  EXPECT_EQ(signal_.CheckSignal(StopReason::All), 0u);
}

// The lines a connected program prints, and what becomes of them.
struct NoticeCase {
  // Becomes part of the test's name, so it is limited to letters, digits and underscores.
  const char* name;
  std::vector<std::string> commands;
  std::vector<std::string> posted;  // notice types sent to the page, in order
  std::vector<std::string> kept;    // notice types kept for diagnostics, in order
  // How many output lines are recorded under "CorePanic", which is separate from the notices in
  // kept.
  int panicRecords = 0;
  // A count of 0 is a check too: it demands that no line starts with that prefix.
  std::vector<std::pair<std::wstring, int>> logLines = {};  // line prefix, times
  std::vector<std::wstring> homepages = {};
};

class NoticeTest : public CoreTransportTest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(NoticeTest, IsHandledOnceItsLineIsComplete) {
  const NoticeCase& c = GetParam();
  // The commands of the case wait behind "await go", so the notices of the connection itself come
  // before the two marks and are not counted.
  script_.Write(Connected() + std::vector<std::string>{"await go"} + c.commands +
                std::vector<std::string>{"print " + kSentinel, "wait"});
  Establish();
  const size_t postedMark = window_.NoticeTypes().size();
  const RecordMark records;

  ReleaseAndAwaitSentinel("go");

  EXPECT_EQ(PostedSince(postedMark), c.posted);
  EXPECT_EQ(records.KeptNoticeTypes(), c.kept);
  EXPECT_EQ(records.Data("CorePanic").size(), static_cast<size_t>(c.panicRecords));
  for (const auto& [prefix, times] : c.logLines) {
    EXPECT_EQ(CountStartingWith(log_, prefix), times) << WStringToUTF8(prefix);
  }
  EXPECT_EQ(transport_->GetSessionInfo().GetHomepages(), c.homepages);
  // None of these outputs, malformed ones and panic text included, may end the connection.
  EXPECT_TRUE(transport_->IsConnected());
}

// The cases cut this notice to test lines that arrive in pieces. Its first 20 characters end in
// "http" and its first 30 in "a.exam", so both cuts fall inside the URL, and a piece handled too
// early would not parse.
const std::string kHomepageA = Notice("Homepage", R"({"url":"https://a.example/"})");
const std::string kHomepageB = Notice("Homepage", R"({"url":"https://b.example/"})");
const std::string kInfo = Notice("Info", R"({"message":"progress"})");

// Repeated upstream proxy errors are compared with the last one logged, not with all earlier ones:
// "refused", "refused", "timed out", "refused" gives 3 log lines, though all 4 are posted. Text
// that is not JSON counts as a parse failure until a panic line has been seen. After that it
// belongs to the panic report, hence 3 records for the panic line and the two trace lines, while
// the valid notice among them is still handled as a notice. A value of the wrong type is logged as
// an exception, but its notice is posted and kept all the same.
INSTANTIATE_TEST_SUITE_P(
    CoreTransport, NoticeTest,
    ::testing::Values(
        NoticeCase{"InfoIsKeptButNotPosted", {"print " + kInfo}, {}, {"Info"}},
        NoticeCase{"HomepageRepeatedIsAddedOnce",
                   {"print " + kHomepageA, "print " + kHomepageA, "print " + kHomepageB},
                   {"Homepage", "Homepage", "Homepage"},
                   {"Homepage", "Homepage", "Homepage"},
                   0,
                   {},
                   {L"https://a.example/", L"https://b.example/"}},
        NoticeCase{"LineSplitAcrossReads",
                   {"write " + kHomepageA.substr(0, 20), "sleep 300", "print " + kHomepageA.substr(20)},
                   {"Homepage"},
                   {"Homepage"},
                   0,
                   {},
                   {L"https://a.example/"}},
        NoticeCase{"TwoLinesInOneReadAndAPartialOne",
                   {"write " + kInfo + "\\n" + kHomepageB + "\\n" + kHomepageA.substr(0, 30), "sleep 300",
                    "print " + kHomepageA.substr(30)},
                   {"Homepage", "Homepage"},
                   {"Info", "Homepage", "Homepage"},
                   0,
                   {},
                   {L"https://b.example/", L"https://a.example/"}},
        NoticeCase{"SameUpstreamProxyErrorLoggedOnce",
                   {"print " + Notice("UpstreamProxyError", R"({"message":"refused"})"),
                    "print " + Notice("UpstreamProxyError", R"({"message":"refused"})"),
                    "print " + Notice("UpstreamProxyError", R"({"message":"timed out"})"),
                    "print " + Notice("UpstreamProxyError", R"({"message":"refused"})")},
                   {"UpstreamProxyError", "UpstreamProxyError", "UpstreamProxyError", "UpstreamProxyError"},
                   {},
                   0,
                   {{L"Upstream Proxy Error: ", 3}}},
        // Nor does the status history, which feedback sends, keep the destination.
        NoticeCase{"UntunneledIsNotKept",
                   {"print " + Notice("Untunneled", R"({"address":"192.0.2.1:443"})")},
                   {"Untunneled"},
                   {},
                   0,
                   {{L"Untunneled: ", 0}, {L"DEBUG: core notice: ", 0}}},
        NoticeCase{
            "UnknownNoticeIsPostedAndKept", {"print " + Notice("Brandnew")}, {"Brandnew"}, {"Brandnew"}},
        // Only the download file this run named is read, and never deleted on a
        // notice's word.
        NoticeCase{"UpgradeElsewhereIsRefused",
                   {"print " + Notice("ClientUpgradeDownloaded", R"({"filename":"/etc/hostname"})")},
                   {"ClientUpgradeDownloaded"},
                   {},
                   0,
                   {{L"CoreTransport::ValidateAndPaveUpgrade: The upgrade package is not", 1},
                    {L"Tovrane has been updated.", 0}}},
        NoticeCase{
            "WrongValueTypeIsLoggedAndKept",
            {"print " + Notice("Tunnels", R"({"count":{}})"), "print " + Notice("Homepage", R"("text")")},
            {"Tunnels", "Homepage"},
            {"Tunnels", "Homepage"},
            0,
            {{L"CoreTransport::HandleCoreProcessOutputLine: core notice JSON parse exception: ", 2}}},
        NoticeCase{"TextThatIsNotJson",
                   {"print hello", "print "},
                   {},
                   {},
                   0,
                   {{L"CoreTransport::HandleCoreProcessOutputLine: core notice JSON parse failed: ", 2},
                    {L"core panic: ", 0}}},
        NoticeCase{"PanicAndTheReportAfterIt",
                   {"print Panic: runtime error: index out of range", "print " + kInfo,
                    "print goroutine 1 [running]:", "print \tmain.go:12"},
                   {},
                   {"Info"},
                   3,
                   {{L"core panic: Panic: runtime error", 1},
                    {L"core panic: goroutine 1 [running]:", 1},
                    {L"core panic: \tmain.go:12", 1},
                    {L"CoreTransport::HandleCoreProcessOutputLine: core notice JSON parse failed", 0}}},
        NoticeCase{"JsonThatIsNotAnObjectIsIgnored",
                   {"print [1,2]", "print 42", "print \"text\""},
                   {},
                   {},
                   0,
                   {{L"CoreTransport::HandleCoreProcessOutputLine", 0}}},
        NoticeCase{"RegionNotices",
                   {"print " + Notice("SplitTunnelRegion", R"({"region":"CA"})"),
                    "print " + Notice("AvailableEgressRegions", R"({"regions":["CA","US"]})")},
                   {"SplitTunnelRegion", "AvailableEgressRegions"},
                   {"SplitTunnelRegion", "AvailableEgressRegions"},
                   0,
                   {{L"Split Tunnel Region: CA", 1},
                    {L"Available egress regions: [\n\t\"CA\",\n\t\"US\"\n]\n", 1}}}),
    [](const ::testing::TestParamInfo<NoticeCase>& info) { return std::string(info.param.name); });

// Each count of 0 reports "reconnecting", even when repeated, while a positive count reports
// "reconnected" only after a 0. The counts 2, 0, none, 1, 0, 1 therefore give five events: nothing
// for the 2, then reconnecting twice, reconnected, reconnecting, reconnected. A notice without
// data or without a count is read as 0.
TEST_F(CoreTransportTest, TunnelNoticesMoveBetweenReconnectingAndConnected) {
  script_.Write(Connected() + std::vector<std::string>{
                                  "at-break " + Notice("Tunnels", R"({"count":0})"),
                                  "await go",
                                  "print " + Notice("Tunnels", R"({"count":2})"),
                                  "print " + Notice("Tunnels"),  // no data: count 0
                                  std::string("print ") + R"({"noticeType":"Tunnels","timestamp":"t"})",
                                  "print " + Notice("Tunnels", R"({"count":1})"),
                                  "print " + Notice("Tunnels", R"({"count":0})"),
                                  "print " + Notice("Tunnels", R"({"count":1})"),
                                  "print " + kSentinel,
                                  "wait",
                              });
  Establish();
  // The first tunnel is a connect, not a reconnect, so the receiver has heard nothing yet.
  EXPECT_TRUE(receiver_.Events().empty());

  ReleaseAndAwaitSentinel("go");
  EXPECT_EQ(receiver_.Events(), (std::vector<std::string>{"reconnecting", "reconnecting", "reconnected",
                                                          "reconnecting", "reconnected"}));
  EXPECT_TRUE(transport_->IsConnected());

  // The program's last "Tunnels" line at the break is read, but a stop is no
  // reconnect.
  const RecordMark records;
  connection_.TearDown();
  EXPECT_EQ(receiver_.Events().size(), 5u);
  EXPECT_EQ(records.KeptNoticeTypes(), std::vector<std::string>{"Tunnels"});
  // The last notice before the teardown had count 1, so a 0 here can only come from the line
  // printed at the break.
  EXPECT_EQ(records.Data("CoreNotice").back()["data"]["count"].asInt(), 0);
}

struct PortInUseCase {
  const char* name;
  std::string notice;
  std::wstring logLine;
};

class PortInUseTest : public CoreTransportTest, public ::testing::WithParamInterface<PortInUseCase> {};

TEST_P(PortInUseTest, WhileConnectingIsAPermanentFailure) {
  // No "Tunnels" notice is printed, so the port conflict arrives while Establish is still waiting.
  script_.Write({"print " + Notice("ListeningSocksProxyPort", R"({"port":10800})"),
                 "print " + GetParam().notice, "wait"});
  EXPECT_EQ(Outcome([&] { Establish(); }), "PermanentFailure");
  EXPECT_EQ(log_.Count(GetParam().logLine), 1);
  EXPECT_EQ(log_.Count(L"Tovrane Tunnel connection failed."), 1);
  EXPECT_FALSE(ProgramRuns());
}

TEST_P(PortInUseTest, WhileConnectedEndsTheConnection) {
  script_.Write(Connected() + std::vector<std::string>{"await go", "print " + GetParam().notice, "wait"});
  Establish();
  script_.Release("go");
  // Blocks until the connection has ended by itself. No sentinel is used, because the transport
  // stops the program on this notice.
  connection_.AwaitEnd();
  EXPECT_EQ(log_.Count(GetParam().logLine), 1);
  EXPECT_EQ(signal_.CheckSignal(StopReason::UnexpectedDisconnect), StopReason::UnexpectedDisconnect);
  EXPECT_FALSE(ProgramRuns());
}

// The ports differ from those in Connected(), so the expected log lines can only be met with the
// number taken from the notice.
INSTANTIATE_TEST_SUITE_P(
    CoreTransport, PortInUseTest,
    ::testing::Values(PortInUseCase{"Socks", Notice("SocksProxyPortInUse", R"({"port":1080})"),
                                    L"SOCKS proxy port not available: 1080"},
                      PortInUseCase{"Http", Notice("HttpProxyPortInUse", R"({"port":8080})"),
                                    L"HTTP proxy port not available: 8080"}),
    [](const ::testing::TestParamInfo<PortInUseCase>& info) { return std::string(info.param.name); });

// The cases share one transport and one connection, so this also shows that a failed attempt
// leaves both fit for another Establish.
TEST_F(CoreTransportTest, FailuresBeforeTheTunnelIsUpTryTheNextServer) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"the program ends",
       [&] {
         script_.Write({"print " + Notice("ListeningSocksProxyPort"), "exit 1"});
       }},
      {"the program has no server to try",
       [&] {
         script_.Write({"print " + Notice("Error", R"({"message":"there is no usable server"})"), "exit 1"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log capture for each case, so the expected count of 1 does not include lines of the
    // case before.
    const tovtest::LogLines log;
    c.arrange();
    EXPECT_EQ(Outcome([&] { Establish(); }), "TryNextServer");
    EXPECT_EQ(log.Count(L"Tovrane Tunnel connection failed."), 1);
    // The user learns why, when the program said it.
    EXPECT_EQ(log.Count(L"Tovrane Tunnel: there is no usable server"),
              std::string(c.name) == "the program has no server to try" ? 1 : 0);
    // Nothing has called TearDown here: the failed Establish itself has to stop the program and
    // remove its configuration.
    EXPECT_FALSE(ProgramRuns());
    EXPECT_FALSE(ConfigurationLeft());
  }
}

TEST_F(CoreTransportTest, ProgramThatEndsWhileConnectedIsAnUnexpectedDisconnect) {
  // The homepage is printed right before the exit, so reading the output and noticing the end of
  // the process compete.
  script_.Write(Connected() + std::vector<std::string>{"await go", "print " + kHomepageA, "exit 0"});
  Establish();
  script_.Release("go");
  connection_.AwaitEnd();
  // Its last lines were read before the end was noticed.
  EXPECT_EQ(transport_->GetSessionInfo().GetHomepages(), std::vector<std::wstring>{L"https://a.example/"});
  EXPECT_FALSE(ConfigurationLeft());
  EXPECT_EQ(signal_.CheckSignal(StopReason::UnexpectedDisconnect), StopReason::UnexpectedDisconnect);
  EXPECT_EQ(log_.Count(L"Tovrane Tunnel disconnected."), 1);
}

// The script never reports a tunnel, so the stop reason is the one thing that can end Establish.
// The thread raises it once the program is seen running, and also if that wait times out, so
// neither Establish nor the join can hang.
TEST_F(CoreTransportTest, StopWhileConnectingEndsWithTheStop) {
  script_.Write({"print " + Notice("ListeningSocksProxyPort", R"({"port":10800})"), "wait"});
  std::thread user([&] {
    tovtest::WaitFor([&] { return ProgramRuns(); }, kDeadline);
    signal_.AddReasons(StopReason::UserDisconnect);
  });
  EXPECT_EQ(Outcome([&] { Establish(); }), "UserDisconnect");
  user.join();
  // A stop the user asked for is not reported as a failed connection.
  EXPECT_EQ(log_.Count(L"Tovrane Tunnel connection failed."), 0);
  EXPECT_FALSE(ProgramRuns());
}

TEST_F(CoreTransportTest, ProgramThatIgnoresTheBreakIsTerminatedAfterItsGrace) {
  // The break is ignored before the tunnel is reported, so it is already without effect when
  // Establish returns.
  script_.Write(std::vector<std::string>{"ignore-break"} + Connected() + std::vector<std::string>{"wait"});
  Establish();
  const auto start = std::chrono::steady_clock::now();
  connection_.TearDown();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(ProgramRuns());
  // The lower limit shows that the program was given time to end by itself, the upper one that the
  // teardown does not wait for it indefinitely.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 20s);
}

struct ModeCase {
  const char* name;
  // An empty address selects the URL proxy, a filled one a temporary tunnel to that server.
  std::string address;  // of the temporary server entry
  std::vector<std::string> commands;
  std::string executable;
  std::string config;
  // Whether "--serverList" and its file follow the configuration on the command line.
  bool serverList;
  // Whether the user is told of a tunnel: the URL proxy has none, nor a SOCKS port.
  bool reportsTunnel;
};

class ModeTest : public CoreTransportTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, OneOffRunsConnectAsTheirModeWants) {
  const ModeCase& c = GetParam();
  script_.Write(c.commands);
  const ServerEntry tempEntry{.ipAddress = c.address};
  Establish(&tempEntry);
  EXPECT_FALSE(transport_->IsConnected());  // one-off connections never count as the main one

  const auto runs = script_.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(fs::path(runs[0].at(0)).filename(), c.executable);
  EXPECT_EQ(runs[0].at(2), DataFolder() + "/" + c.config);
  // The program, "--config" and its file make 3 fields; "--serverList" and its file bring them to
  // 5.
  EXPECT_EQ(runs[0].size(), c.serverList ? 5u : 3u);
  EXPECT_EQ(connection_.UpdatedSessionInfo().GetLocalHttpProxyPort(), kHttpPort);
  const int told = c.reportsTunnel ? 1 : 0;
  EXPECT_EQ(log_.Count(L"Tovrane Tunnel connecting..."), told);
  // The temporary connection's script announces no SOCKS port, yet the line is still expected, so
  // its prefix is compared and not a port number.
  EXPECT_EQ(CountStartingWith(log_, L"SOCKS proxy is running"), told);
  EXPECT_EQ(log_.Count(L"Tovrane Tunnel successfully connected."), told);
  connection_.TearDown();
  EXPECT_FALSE(ConfigurationLeft());
  EXPECT_EQ(signal_.CheckSignal(StopReason::All), 0u);
}

// The URL proxy's script never prints "Tunnels", so Establish can return only if the HTTP port
// notice is enough. In the temporary connection that notice comes 300 ms before the tunnel's.
INSTANTIATE_TEST_SUITE_P(
    CoreTransport, ModeTest,
    ::testing::Values(
        // The URL proxy has no tunnel: its HTTP proxy listening is enough.
        ModeCase{"UrlProxy",
                 "",
                 {"print " + Notice("ListeningHttpProxyPort", R"({"port":10801})"), "wait"},
                 "tovrane-url-proxy.exe",
                 "url_proxy.config",
                 false,
                 false},
        ModeCase{"TemporaryConnection",
                 "192.0.2.7",
                 {"print " + Notice("ListeningHttpProxyPort", R"({"port":10801})"), "sleep 300",
                  "print " + Notice("Tunnels", R"({"count":1})"), "wait"},
                 "tovrane-tunnel-core.exe",
                 "tovrane.config",
                 true,
                 true}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// A downloaded upgrade: what the file holds, and what becomes of it.
struct UpgradeCase {
  const char* name;
  // Runs after Establish, which would otherwise delete the file as a leftover.
  std::function<void(const std::string& path)> writeFile;
  bool paverAccepts;
  // Whether the bytes reach the paver at all, which happens even when the paver then refuses them.
  bool paved;
  // Whether the download is still there after the first notice; in these cases it stays only after
  // a successful upgrade.
  bool fileRemains;
};

class UpgradeTest : public CoreTransportTest, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(UpgradeTest, IsPavedOnlyWhenItsPackageVerifies) {
  const UpgradeCase& c = GetParam();
  const std::string notice = Notice("ClientUpgradeDownloaded", R"({"filename":")" + UpgradeFile() + R"("})");
  // Two rounds with the same notice: the first meets the file of the case, the second a valid
  // package.
  script_.Write(Connected() + std::vector<std::string>{"await go", "print " + notice, "print " + kSentinel,
                                                       "await again", "print " + notice, "print " + kSentinel,
                                                       "wait"});
  Establish();
  paver_.SetAccept(c.paverAccepts);
  c.writeFile(UpgradeFile());
  const RecordMark records;

  ReleaseAndAwaitSentinel("go");
  EXPECT_EQ(log_.Count(L"A client upgrade has been downloaded..."), 1);
  EXPECT_EQ(paver_.Paved().size(), c.paved ? 1u : 0u);
  if (c.paved) {
    EXPECT_EQ(paver_.Paved()[0], kExecutable);
  }
  // An upgrade counts as done only when the package verified and the paver accepted it.
  const int updated = c.paved && c.paverAccepts ? 1 : 0;
  EXPECT_EQ(
      log_.Count(L"Tovrane has been updated. The new version will launch the next time Tovrane starts."),
      updated);
  // A package that does not reach the paver must log this failure once, whatever was wrong with
  // it; a refusal by the paver has its own message below.
  EXPECT_EQ(log_.Count(L"CoreTransport::ValidateAndPaveUpgrade: Upgrade package verification failed! Please "
                       L"report this error."),
            c.paved ? 0 : 1);
  EXPECT_EQ(log_.Count(L"CoreTransport::ValidateAndPaveUpgrade: The verified upgrade could not be written."),
            c.paved && !c.paverAccepts ? 1 : 0);
  EXPECT_EQ(fs::exists(UpgradeFile()), c.fileRemains);
  EXPECT_TRUE(records.KeptNoticeTypes().empty());

  // A failed upgrade leaves the way open for the next download; a handled one
  // makes a repeated notice an ordinary one.
  paver_.SetAccept(true);
  WritePackage(UpgradeFile(), kExecutable);
  ReleaseAndAwaitSentinel("again", 2);
  // After a success both totals stay at 1, as the second notice starts no upgrade. With a wrong
  // key the first round paves nothing, so the totals are 2 downloads and 1 paved. When the paver
  // refuses at first, both are 2.
  EXPECT_EQ(log_.Count(L"A client upgrade has been downloaded..."), 1 + (1 - updated));
  EXPECT_EQ(paver_.Paved().size(), (c.paved ? 1u : 0u) + (updated ? 0u : 1u));
}

// The empty payload is correctly signed and still refused, so a good signature alone is not
// enough. The missing file has an empty writer and must end like a package that fails to verify.
INSTANTIATE_TEST_SUITE_P(
    CoreTransport, UpgradeTest,
    ::testing::Values(
        UpgradeCase{"SignedForThisBuild", [](const std::string& path) { WritePackage(path, kExecutable); },
                    true, true, true},
        UpgradeCase{
            "SignedWithAnotherKey",
            [](const std::string& path) { WritePackage(path, kExecutable, "server_list_signing_key.pem"); },
            true, false, false},
        UpgradeCase{"NotAPackage", [](const std::string& path) { std::ofstream(path) << "garbage"; }, true,
                    false, false},
        UpgradeCase{"EmptyPayload", [](const std::string& path) { WritePackage(path, ""); }, true, false,
                    false},
        UpgradeCase{"MissingFile", [](const std::string&) {}, true, false, false},
        UpgradeCase{"ExecutableCannotBeWritten",
                    [](const std::string& path) { WritePackage(path, kExecutable); }, false, true, false}),
    [](const ::testing::TestParamInfo<UpgradeCase>& info) { return std::string(info.param.name); });

// With no paver the notice is not acted on: it is kept for diagnostics like others, and the valid
// package stays where it is.
TEST_F(CoreTransportTest, UpgradeNoticeWithoutPaverIsAnOrdinaryNotice) {
  const std::string notice = Notice("ClientUpgradeDownloaded", R"({"filename":")" + UpgradeFile() + R"("})");
  script_.Write(Connected() +
                std::vector<std::string>{"await go", "print " + notice, "print " + kSentinel, "wait"});
  Establish(nullptr, false);
  WritePackage(UpgradeFile(), kExecutable);
  const RecordMark records;
  ReleaseAndAwaitSentinel("go");
  EXPECT_EQ(log_.Count(L"A client upgrade has been downloaded..."), 0);
  EXPECT_EQ(records.KeptNoticeTypes(), std::vector<std::string>{"ClientUpgradeDownloaded"});
  EXPECT_TRUE(fs::exists(UpgradeFile()));
}

TEST_F(CoreTransportTest, UpgradeKeyCanBeChosen) {
  CoreTransportOptions options;
  // Derives the public half of the very key that the default transport refuses in the case
  // SignedWithAnotherKey, so acceptance here must come from the option.
  options.upgradeSigningKey = PublicKeyOfPrivateKey(ReadKeyFile("server_list_signing_key.pem"));
  // Replaced before Establish, as the connection is given the transport only there.
  transport_ = std::make_unique<CoreTransport>(options);
  const std::string notice = Notice("ClientUpgradeDownloaded", R"({"filename":")" + UpgradeFile() + R"("})");
  script_.Write(Connected() +
                std::vector<std::string>{"await go", "print " + notice, "print " + kSentinel, "wait"});
  Establish();
  WritePackage(UpgradeFile(), kExecutable, "server_list_signing_key.pem");
  ReleaseAndAwaitSentinel("go");
  EXPECT_EQ(paver_.Paved(), std::vector<std::string>{kExecutable});
}

}  // namespace
}  // namespace coretransporttest
