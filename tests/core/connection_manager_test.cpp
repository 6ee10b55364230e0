#include "core/connection_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "config/build_values.h"
#include "config/registry_functions.h"
#include "threads/worker_thread.h"
#include "platform/registry.h"
#include "platform/window_messages.h"
#include "servers/server_list.h"
#include "tests/support/log_lines.h"
#include "tests/support/wait_for.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

using tovtest::LogLines;

namespace coretest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An upper limit for waits on other threads, not a delay: the tests hand it to WaitFor together
// with the condition that ends the wait.
constexpr auto kDeadline = 30s;
// Prefix of the lines logged by the manager's loop. It is a plain pointer, so one side of each
// concatenation has to be a std::wstring; two wide literals cannot be added.
constexpr const wchar_t* kLoop = L"DEBUG: ConnectionManager::ConnectionManagerStartThread: ";

// What one connection attempt does.
enum class Attempt { Connect, TryNextServer, PermanentFailure, WorkerError, WorkerAbort };

// A list that the manager's threads append to while the test thread reads it. Both sides take the
// mutex, and readers get a copy, so a comparison works on a snapshot that later additions cannot
// disturb.
template <typename T>
class Recorded {
 public:
  void Add(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
  }
  // The copy is made before the guard lets go of the mutex. Returning a reference instead would
  // let a reader walk the vector while Add reallocates it.
  std::vector<T> Items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  // Takes the lock through Items(). Locking here as well would lock a non-recursive std::mutex
  // twice on one thread.
  size_t Size() { return Items().size(); }

 private:
  std::mutex mutex_;
  std::vector<T> items_;
};

class ScriptedTransports;

// What the scripted transports say about themselves; set before the run starts.
struct TransportTraits {
  std::atomic<bool> hasUsableServer{true};
  std::atomic<bool> clientRunsSessionProtocol{false};
  // A plain string with no lock, unlike the atomics above: writing it during a run would race with
  // SessionId() on the manager's side.
  std::wstring sessionId;
};

// Answers from the traits of the provider that created it. It keeps a reference, so a flag changed
// after Create still takes effect, and the traits must outlive the transport.
class ScriptedRunTransport : public IRunTransport {
 public:
  ScriptedRunTransport(std::wstring protocolName, const TransportTraits& traits)
      : protocolName_(std::move(protocolName)), traits_(traits) {}
  std::wstring ProtocolName() const override { return protocolName_; }
  // The display, relay and protocol names differ on purpose in the tests' eyes: "VPN" becomes
  // "Display VPN" in log lines and "RelayVPN" in request queries, so a mix-up between them shows
  // as a mismatch.
  std::wstring DisplayName() const override { return L"Display " + protocolName_; }
  bool HasUsableServer() override { return traits_.hasUsableServer; }
  std::wstring RelayProtocolName() const override { return L"Relay" + protocolName_; }
  std::wstring SessionId(const SessionInfo&) const override { return traits_.sessionId; }
  bool ClientRunsSessionProtocol() const override { return traits_.clientRunsSessionProtocol; }
  // Only a real server request asks these; the recording one does not.
  bool IsConnected() const override { return false; }
  bool ServerRequestsBypassTunnel() const override { return false; }

 private:
  std::wstring protocolName_;
  const TransportTraits& traits_;
};

// Stays up until a stop is signalled or the test drops it, which it does the way a
// transport that ends by itself does: by signalling an unexpected disconnect.
class ScriptedConnection : public IEstablishedConnection {
 public:
  // The flag belongs to ScriptedTransports and is shared by reference, so a test can drop the
  // current connection without holding a pointer to it.
  ScriptedConnection(SessionInfo sessionInfo, std::atomic<bool>& dropRequested)
      : sessionInfo_(std::move(sessionInfo)), dropRequested_(dropRequested) {}
  SessionInfo UpdatedSessionInfo() override { return sessionInfo_; }
  // Polls about every 10 ms and returns normally in both cases. Why the connection ended is left
  // in the global stop signal for the caller to read.
  void AwaitEnd() override {
    StopSignal& globalStop = GlobalStopSignal::Shared();
    while (globalStop.CheckSignal(StopReason::All) == 0) {
      // The exchange uses the request up, so one request ends one connection. With a plain load
      // the next connection would find the flag still set and drop at once.
      if (dropRequested_.exchange(false)) {
        globalStop.AddReasons(StopReason::UnexpectedDisconnect);
        return;
      }
      platform::Sleep(10ms);
    }
  }

 private:
  SessionInfo sessionInfo_;
  std::atomic<bool>& dropRequested_;
};

// Plays both steps of getting a connection: Create hands out a transport by name, and Establish
// carries out one attempt as the script says. The public settings without a lock are to be set
// before the run; the script and the session have a mutex and can be changed through their
// setters.
class ScriptedTransports : public ITransportProvider {
 public:
  TransportTraits traits;
  std::atomic<bool> dropRequested{false};
  // Names that Create accepts; it returns null for others. Narrowing this list is how a test makes
  // a configured transport unavailable.
  std::vector<std::wstring> offered{L"CoreTransport", L"VPN"};

  // Attempts follow the script; once it is used up, every attempt connects.
  void Script(std::vector<Attempt> attempts) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces whatever is left of an earlier script instead of adding to it.
    script_.assign(attempts.begin(), attempts.end());
  }
  void SetSession(SessionInfo sessionInfo) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Establish copies the session into each connection, so a change made here reaches later
    // attempts but not a connection that is already up.
    session_ = std::move(sessionInfo);
  }

  std::unique_ptr<IRunTransport> Create(const std::wstring& protocolName) override {
    // Recorded before the lookup, so a name that is then refused is listed too.
    created.Add(protocolName);
    for (const std::wstring& name : offered) {
      if (name == protocolName) return std::make_unique<ScriptedRunTransport>(name, traits);
    }
    return nullptr;
  }

  std::unique_ptr<IEstablishedConnection> Establish(IRunTransport&, const StopCondition& stopCondition,
                                                    IReconnectStateReceiver&, IUpgradePaver&,
                                                    ILocalProxyStatsCollector&) override {
    // The time is noted before the outcome is chosen, so failed attempts count as well. Tests
    // measure the pause between attempts from these times.
    attempts.Add(Clock::now());
    // Checks that the manager lets every stop reason on the shared signal interrupt connecting.
    // Each attempt overwrites the result, so the flag describes the latest one.
    stopConditionIsGlobalAll =
        stopCondition.signal == &GlobalStopSignal::Shared() && stopCondition.reasons == StopReason::All;
    // Failures leave as exceptions, which the manager's loop tells apart; the log lines beginning
    // with "caught" show which handler took them. Only Connect goes on to build a connection.
    switch (NextAttempt()) {
      case Attempt::TryNextServer:
        throw TransportConnectionOutcome::TryNextServer();
      case Attempt::PermanentFailure:
        throw TransportConnectionOutcome::PermanentFailure();
      case Attempt::WorkerError:
        throw IWorkerThread::Error("LocalProxy::Start failed");
      case Attempt::WorkerAbort:
        throw IWorkerThread::Abort();
      case Attempt::Connect:
        break;
    }
    // NextAttempt has released this mutex by now. Holding it across that call would lock it twice
    // on the same thread.
    std::lock_guard<std::mutex> lock(mutex_);
    return std::make_unique<ScriptedConnection>(session_, dropRequested);
  }

  void AddDiscoveredServers(const std::vector<std::string>& encodedServerEntries,
                            const std::optional<ServerEntry>& ownServerEntry) override {
    // Recorded before the stored list is touched, so the discovery is kept even if adding the
    // entries throws. A missing own entry is recorded as an empty address.
    discovered.Add({encodedServerEntries, ownServerEntry ? ownServerEntry->ipAddress : ""});
    if (!storedListName.empty()) {
      // An exception from a damaged line is not caught here. It passes to the manager, whose
      // handling of it is what the damaged-line test checks.
      ServerList(storedListName, "").AddEntriesToList(encodedServerEntries, ownServerEntry);
    }
  }

  // When set, discovered servers also go into the stored list of this name, as
  // the catalogue's adder puts them there (errors of damaged lines included).
  std::string storedListName;

  Recorded<std::wstring> created;
  Recorded<Clock::time_point> attempts;
  std::atomic<bool> stopConditionIsGlobalAll{false};
  // One call of AddDiscoveredServers: the encoded lines in the order received, and the address of
  // the server that sent them.
  struct Discovery {
    std::vector<std::string> lines;
    std::string ownAddress;
  };
  Recorded<Discovery> discovered;

 private:
  // Takes the next step off the front of the script. With {TryNextServer}, the first call returns
  // TryNextServer and the second finds the script empty and returns Connect.
  Attempt NextAttempt() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (script_.empty()) return Attempt::Connect;
    const Attempt next = script_.front();
    script_.pop_front();
    return next;
  }

  std::mutex mutex_;
  std::deque<Attempt> script_;
  SessionInfo session_;
};

// Turns each report into one line of text, so a whole sequence can be compared as a list. A
// connection on SOCKS port 1080 and HTTP port 8080 over VPN reads "connected VPN 1080 8080", SOCKS
// first.
class RecordingNotifier : public IStateNotifier {
 public:
  void SetStateStarting(const std::wstring& transport) override { states.Add(L"starting " + transport); }
  void SetStateConnected(const std::wstring& transport, int socksPort, int httpPort) override {
    states.Add(L"connected " + transport + L" " + std::to_wstring(socksPort) + L" " +
               std::to_wstring(httpPort));
  }
  void SetStateStopping() override { states.Add(L"stopping"); }
  void SetStateStopped() override { states.Add(L"stopped"); }

  Recorded<std::wstring> states;
};

// Records the messages posted to the main window, log lines aside.
class RecordingWindow : public platform::IMainWindow {
 public:
  // Registers itself as the process's main window for as long as it lives. It has to outlive the
  // threads that post to it, which holds because TearDown destroys the manager while this member
  // still exists.
  RecordingWindow() { platform::SetMainWindow(this); }
  ~RecordingWindow() override { platform::SetMainWindow(nullptr); }
  bool Post(platform::WindowMessage message) override {
    if (message.message != platform::WM_TOV_LOG) messages.Add(message.message);
    return true;
  }

  Recorded<unsigned> messages;
};

// A one-way gate that a service waits at until the test opens it.
class Gate {
 public:
  void Open() { open_ = true; }
  // Polls until the gate is open. The gate has no way to close again, so once opened it lets later
  // callers through at once.
  void Pass() {
    while (!open_) platform::Sleep(5ms);
  }

 private:
  std::atomic<bool> open_{false};
};

// Builds a session as if a handshake had supplied it. Tests compare against the address and secret
// set here. Of the three ports, the first comes back as the HTTP port and the last as the SOCKS
// port, hence "1080 8080" in the reported states.
SessionInfo MakeSession(std::vector<std::wstring> homepages, const std::string& configJson = "{}") {
  ServerEntry entry;
  entry.ipAddress = "192.0.2.7";
  entry.webServerSecret = "SECRET7";
  SessionInfo session;
  session.Set(entry);
  session.ProcessConfig(configJson);
  session.SetHomepages(std::move(homepages));
  session.SetLocalProxyPorts(8080, 0, 1080);
  return session;
}

// Holds the recorders and the manager of one test; the manager is stopped and
// destroyed before anything it uses.
class ConnectionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The signal outlives each test. A reason left over from an earlier one, such as Exit, would
    // end this test's run before its first attempt.
    GlobalStopSignal::Shared().RemoveReasons(StopReason::All);
    transports_.SetSession(MakeSession({L"https://home.example/a"}));
  }
  void TearDown() override {
    // The pointer is null if a test ended before making a manager, as the thread contract test
    // does when it is skipped in release builds.
    if (manager_) manager_->Stop(StopReason::UserDisconnect);
    // Destroyed before the signal is cleared below, so no run of this manager is left that could
    // miss its stop reason.
    manager_.reset();
    GlobalStopSignal::Shared().RemoveReasons(StopReason::All);
  }

  // Fills in only what a plain run needs. Feedback, upgrade, relaunch and server request services
  // stay unset, and tests that need them add them to the returned value before building the
  // manager.
  ConnectionManagerServices Services() {
    ConnectionManagerServices services;
    services.transports = &transports_;
    services.stateNotifier = &notifier_;
    services.openBrowser = [this](const std::vector<std::wstring>& urls) {
      // Anything but exactly one URL is recorded as a marker that matches no expected list. It
      // also avoids calling front() on an empty vector.
      opened_.Add(urls.size() == 1 ? urls.front() : L"(not one URL)");
    };
    services.fetchRemoteServerList = [this](IDownloadHost&) { ++fetches_; };
    return services;
  }
  ConnectionManager& Manager(ConnectionManagerServices services) {
    // The new manager is constructed before the assignment destroys the previous one, so both
    // exist for a moment when a test calls this twice. References returned earlier are invalid
    // afterwards.
    manager_ = std::make_unique<ConnectionManager>(std::move(services));
    return *manager_;
  }
  ConnectionManager& Manager() { return Manager(Services()); }

  // Needs a manager to have been made. It polls, so a state that lasts only an instant can go
  // unseen; use the recorded states to check passing ones.
  bool WaitForState(ManagerState state) {
    return tovtest::WaitFor([&] { return manager_->GetState() == state; }, kDeadline);
  }
  // The state is reported before the rest of the post-connect work; the loop
  // logs this line once all of it is done.
  bool WaitForPostConnects(int count) {
    // The count is cumulative, so the second connection of a test is awaited with 2, not 1.
    return tovtest::WaitFor(
        [&] { return log_.Count(kLoop + std::wstring(L"entering transportConnection wait")) >= count; },
        kDeadline);
  }
  // Attempts are recorded on entry to Establish, so this can return while the latest attempt is
  // still undecided.
  bool WaitForAttempts(size_t count) {
    return tovtest::WaitFor([&] { return transports_.attempts.Size() >= count; }, kDeadline);
  }
  // The states reported since the given number of reports.
  std::vector<std::wstring> StatesSince(size_t start) {
    const std::vector<std::wstring> all = notifier_.states.Items();
    // The clamp makes a start beyond the end give an empty list instead of an invalid iterator.
    // With seven reports and a start of 5, the last two are returned.
    return {all.begin() + static_cast<long>(std::min(start, all.size())), all.end()};
  }

  LogLines log_;
  RecordingWindow window_;
  ScriptedTransports transports_;
  RecordingNotifier notifier_;
  Recorded<std::wstring> opened_;
  // Atomic because the manager's side increments it while the test thread reads it.
  std::atomic<int> fetches_{0};
  // Declared last, so member destruction would take the manager first even without the reset in
  // TearDown.
  std::unique_ptr<ConnectionManager> manager_;
};

TEST_F(ConnectionManagerTest, ConnectsReportsAndStops) {
  bool tooLarge = false;
  // The transport is picked through the registry, so the value has to be in place before Start.
  ASSERT_TRUE(WriteRegistryStringValue("Transport", std::string("VPN"), tooLarge));
  transports_.SetSession(MakeSession({L"https://home.example/a"}, R"({"encoded_server_list":["AB","CD"]})"));
  ConnectionManager& manager = Manager();
  manager.Start();
  // Waits for the end of the post-connect work, not just the Connected state; otherwise the home
  // page and discovery checks below could run too early.
  ASSERT_TRUE(WaitForPostConnects(1));

  EXPECT_EQ(transports_.created.Items(), std::vector<std::wstring>{L"VPN"});
  EXPECT_TRUE(transports_.stopConditionIsGlobalAll);
  // The sequence is exact: a stopping and stopped pair comes before the first starting although no
  // run was live yet, and starting is reported twice before connected.
  EXPECT_EQ(notifier_.states.Items(),
            (std::vector<std::wstring>{L"stopping", L"stopped", L"starting VPN", L"starting VPN",
                                       L"connected VPN 1080 8080"}));
  EXPECT_EQ(opened_.Items(), std::vector<std::wstring>{L"https://home.example/a"});
  const auto discovered = transports_.discovered.Items();
  ASSERT_EQ(discovered.size(), 1u);
  EXPECT_EQ(discovered[0].lines, (std::vector<std::string>{"AB", "CD"}));
  EXPECT_EQ(discovered[0].ownAddress, "192.0.2.7");
  EXPECT_EQ(log_.Count(kLoop + std::wstring(L"doing transportConnection for Display VPN")), 1);
  EXPECT_EQ(log_.Count(kLoop + std::wstring(L"transport succeeded; DoPostConnect")), 1);
  EXPECT_EQ(log_.Count(kLoop + std::wstring(L"entering transportConnection wait")), 1);

  // The tunnel-core transport reports a tunnel that drops and comes back.
  manager.NoteReconnecting();
  EXPECT_EQ(manager.GetState(), ManagerState::Starting);
  manager.NoteReconnected();
  EXPECT_EQ(manager.GetState(), ManagerState::Connected);

  // Taken after the reconnect pair. With five reports from connecting and two from the pair this
  // is 7, so the slice from before - 2 starts at 5 and covers the pair as well as the stop.
  const size_t before = notifier_.states.Size();
  manager.Stop(StopReason::UserDisconnect);
  EXPECT_EQ(manager.GetState(), ManagerState::Stopped);
  EXPECT_EQ(StatesSince(before - 2), (std::vector<std::wstring>{L"starting VPN", L"connected VPN 1080 8080",
                                                                L"stopping", L"stopped", L"stopped"}));
  for (const wchar_t* line : {L"DEBUG: ConnectionManager::Stop: Waiting for thread to die",
                              L"DEBUG: ConnectionManager::Stop: Thread died"}) {
    EXPECT_EQ(log_.Count(line), 1) << line;
  }
  // A user stop leaves the loop as a StopException, and the attempt count below stays at one: it
  // must not be treated as a failure to retry.
  EXPECT_EQ(log_.Count(kLoop + std::wstring(L"caught StopSignal::StopException")), 1);
  EXPECT_EQ(log_.Count(kLoop + std::wstring(L"exiting thread")), 1);
  EXPECT_EQ(transports_.attempts.Size(), 1u);
}

TEST_F(ConnectionManagerTest, ADamagedServerLineInTheHandshakeIsLoggedAndTheConnectionGoesOn) {
  // A complete entry, so that the only thing wrong with the server list is the second line.
  ServerEntry good;
  good.ipAddress = "192.0.2.8";
  good.webServerPort = 8443;
  good.webServerSecret = "SECRET8";
  good.webServerCertificate = "CERT8";
  // An address alone: the rest of the entry's fields are missing.
  const std::string damaged = Hexlify(std::string("192.0.2.9"));
  transports_.storedListName = "CoreTransport";
  // The good line comes first. If entries were stored one at a time, it would already be in the
  // list when the damaged one fails, and the empty-list check below would catch that.
  transports_.SetSession(
      MakeSession({L"https://home.example/a"},
                  R"({"encoded_server_list":[")" + Hexlify(good.ToString()) + R"(",")" + damaged + R"("]})"));
  ConnectionManager& manager = Manager();
  manager.Start();
  ASSERT_TRUE(WaitForPostConnects(1));

  // The exception has to stop inside the handshake handling. If it reached the loop, the
  // connection would end and neither the Connected state nor the home page would follow.
  EXPECT_EQ(log_.Count(L"HandleHandshakeResponse caught exception: Server Entries are corrupt: can't parse "
                       L"Web Server Port"),
            1);
  EXPECT_EQ(manager.GetState(), ManagerState::Connected);
  EXPECT_EQ(opened_.Items(), std::vector<std::wstring>{L"https://home.example/a"});
  // A damaged line fails the whole addition before the list changes.
  EXPECT_TRUE(ServerList("CoreTransport", "").GetListFromSystem().empty());
  EXPECT_EQ(transports_.attempts.Size(), 1u);
}

// Outcomes that end the run for good after one attempt.
struct EndingCase {
  const char* name;
  Attempt attempt;
  // The part of the log line after kLoop, including any error text that Establish put into the
  // exception.
  const wchar_t* caughtLine;
};

class EndingOutcomeTest : public ConnectionManagerTest, public ::testing::WithParamInterface<EndingCase> {};

// Only one attempt is scripted and later ones would connect. A manager that wrongly retried would
// therefore stay connected, and the wait for the thread's exit would time out.
TEST_P(EndingOutcomeTest, EndsTheRunStopped) {
  transports_.Script({GetParam().attempt});
  ConnectionManager& manager = Manager();
  manager.Start();
  // Waiting for the loop's exit line makes the exact counts below final. The Stopped state alone
  // would not do, as it is also reported before a run begins.
  ASSERT_TRUE(
      tovtest::WaitFor([&] { return log_.Count(kLoop + std::wstring(L"exiting thread")) == 1; }, kDeadline));
  EXPECT_EQ(manager.GetState(), ManagerState::Stopped);
  EXPECT_EQ(notifier_.states.Items().back(), L"stopped");
  EXPECT_EQ(log_.Count(kLoop + std::wstring(GetParam().caughtLine)), 1);
  EXPECT_EQ(log_.Count(L"Still trying..."), 0);
  EXPECT_EQ(transports_.attempts.Size(), 1u);
  EXPECT_EQ(fetches_, 0);
}

// The expected texts are those the loop logs, not the names of the types thrown: an
// IWorkerThread::Error is logged as ITransport::Error, followed by its message.
INSTANTIATE_TEST_SUITE_P(Outcomes, EndingOutcomeTest,
                         ::testing::Values(EndingCase{"PermanentFailure", Attempt::PermanentFailure,
                                                      L"caught TransportConnection::PermanentFailure"},
                                           EndingCase{"WorkerError", Attempt::WorkerError,
                                                      L"caught ITransport::Error: LocalProxy::Start failed"},
                                           EndingCase{"WorkerAbort", Attempt::WorkerAbort,
                                                      L"caught IWorkerThread::Abort"}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no usable server the first turn logs NoServers, fetches the remote list once and tries
// again; the second turn logs it again and ends the run. Establish is not reached, so no attempt
// is recorded.
TEST_F(ConnectionManagerTest, SecondNoServersEndsTheRunAfterOneFetch) {
  transports_.traits.hasUsableServer = false;
  ConnectionManager& manager = Manager();
  manager.Start();
  ASSERT_TRUE(
      tovtest::WaitFor([&] { return log_.Count(kLoop + std::wstring(L"exiting thread")) == 1; }, kDeadline));
  EXPECT_EQ(manager.GetState(), ManagerState::Stopped);
  EXPECT_EQ(log_.Count(L"No known servers support this transport"), 2);
  EXPECT_EQ(log_.Count(kLoop + std::wstring(L"caught NoServers")), 2);
  EXPECT_EQ(log_.Count(L"Still trying..."), 1);
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(transports_.attempts.Size(), 0u);
}

// The first attempt asks for another server; the script is then empty, so the second connects. One
// fetch and one "Still trying..." belong to the turn between them.
TEST_F(ConnectionManagerTest, TryNextServerRetriesAfterAPause) {
  transports_.Script({Attempt::TryNextServer});
  ConnectionManager& manager = Manager();
  manager.Start();
  ASSERT_TRUE(WaitForState(ManagerState::Connected));
  const auto attempts = transports_.attempts.Items();
  ASSERT_EQ(attempts.size(), 2u);
  // Only a lower bound is checked, so a slow machine cannot fail the test by taking longer.
  EXPECT_GE(attempts[1] - attempts[0], 990ms);
  EXPECT_EQ(log_.Count(kLoop + std::wstring(L"caught TryNextServer")), 1);
  EXPECT_EQ(log_.Count(L"Still trying..."), 1);
  EXPECT_EQ(fetches_, 1);
}

// The exit stop comes before Start. The new run still gets a thread, but that thread ends on the
// Exit reason before making any attempt.
TEST_F(ConnectionManagerTest, StartCannotUndoAnExitStop) {
  ConnectionManager& manager = Manager();
  manager.Stop(StopReason::Exit);
  manager.Start();
  ASSERT_TRUE(
      tovtest::WaitFor([&] { return log_.Count(kLoop + std::wstring(L"exiting thread")) == 1; }, kDeadline));
  EXPECT_EQ(manager.GetState(), ManagerState::Stopped);
  EXPECT_EQ(log_.Count(kLoop + std::wstring(L"caught StopSignal::StopException")), 1);
  // Exit must still be raised after the run has ended: Start may not clear it, or an exit
  // requested just before Start would be lost.
  EXPECT_EQ(GlobalStopSignal::Shared().CheckSignal(StopReason::All), StopReason::Exit);
  EXPECT_EQ(transports_.attempts.Size(), 0u);
}

TEST_F(ConnectionManagerTest, StartWhileConnectedStopsTheOldRunFirst) {
  ConnectionManager& manager = Manager();
  manager.Start();
  ASSERT_TRUE(WaitForPostConnects(1));
  const size_t before = notifier_.states.Size();
  manager.Start();
  ASSERT_TRUE(WaitForPostConnects(2));
  // The live run accounts for one more stopped than a first Start shows. All three stop reports
  // come before the first starting, which shows that the old run ended before the new one began.
  EXPECT_EQ(StatesSince(before),
            (std::vector<std::wstring>{L"stopping", L"stopped", L"stopped", L"starting CoreTransport",
                                       L"starting CoreTransport", L"connected CoreTransport 1080 8080"}));
  // A new run is a first connection again.
  EXPECT_EQ(opened_.Size(), 2u);
  // Each Start asks the provider for a transport of its own.
  EXPECT_EQ(transports_.created.Size(), 2u);
}

TEST_F(ConnectionManagerTest, UnexpectedDisconnectReconnectsWithoutTheHomePage) {
  ConnectionManager& manager = Manager();
  manager.Start();
  ASSERT_TRUE(WaitForPostConnects(1));
  const size_t before = notifier_.states.Size();
  // Taken before the drop is requested, so the measured gap covers the connection's own poll,
  // normally some 10 ms, as well as the pause before the next attempt.
  const Clock::time_point dropped = Clock::now();
  transports_.dropRequested = true;
  ASSERT_TRUE(WaitForPostConnects(2));

  EXPECT_GE(transports_.attempts.Items()[1] - dropped, 990ms);
  EXPECT_EQ(log_.Count(kLoop + std::wstring(L"caught StopSignal::UnexpectedDisconnectStopException")), 1);
  EXPECT_EQ(log_.Count(L"Still trying..."), 1);
  // No stopping or stopped appears between the connections: an unexpected drop goes straight back
  // to starting within the same run.
  EXPECT_EQ(StatesSince(before),
            (std::vector<std::wstring>{L"starting CoreTransport", L"starting CoreTransport",
                                       L"connected CoreTransport 1080 8080"}));
  EXPECT_EQ(opened_.Size(), 1u);
  // The reason was cleared, so the new connection stays up.
  EXPECT_EQ(GlobalStopSignal::Shared().CheckSignal(StopReason::All), 0u);
}

// Covers two ways of having no transport, a provider that refuses the configured name and no
// provider at all. Both must end in the same state with the same log line.
TEST_F(ConnectionManagerTest, StartWithoutATransportEndsStopped) {
  transports_.offered = {L"CoreTransport"};
  bool tooLarge = false;
  ASSERT_TRUE(WriteRegistryStringValue("Transport", std::string("VPN"), tooLarge));
  ConnectionManager& manager = Manager();
  manager.Start();
  // Read straight after Start with no wait, so the failure has to be settled inside the call.
  EXPECT_EQ(manager.GetState(), ManagerState::Stopped);
  EXPECT_EQ(notifier_.states.Items().back(), L"stopped");
  EXPECT_EQ(log_.Count(L"ConnectionManager::Start: no transport available for VPN"), 1);

  ConnectionManagerServices services = Services();
  services.transports = nullptr;
  ConnectionManager& bare = Manager(std::move(services));
  bare.Start();
  EXPECT_EQ(bare.GetState(), ManagerState::Stopped);
  // The log recorder is shared by both managers, so the second failure brings the count to 2. The
  // registry still names VPN for the second one.
  EXPECT_EQ(log_.Count(L"ConnectionManager::Start: no transport available for VPN"), 2);
}

// ShowHomePage called three times on one session.
struct HomePageCase {
  const char* name;
  std::vector<std::wstring> homepages;
  // Used only when the session has no home pages; with neither, nothing is opened.
  std::optional<std::wstring> defaultUrl;
  bool obeySkipBrowser;
  // The registry value. It suppresses the browser only if obeySkipBrowser is also set, as the last
  // two cases show.
  std::uint32_t skipBrowser;
  std::vector<std::wstring> expectedOpened;
};

class HomePageTest : public ConnectionManagerTest, public ::testing::WithParamInterface<HomePageCase> {};

// No run is started. The session goes in directly through HandleHandshakeResponse, so the opened
// URLs come from the explicit ShowHomePage calls alone.
TEST_P(HomePageTest, OpensTheFirstAndRotates) {
  const HomePageCase& c = GetParam();
  ConnectionManager& manager = Manager();
  // Written after the manager is built, because construction itself creates this value.
  ASSERT_TRUE(WriteRegistryDwordValue("SkipBrowser", c.skipBrowser));
  manager.HandleHandshakeResponse(MakeSession(c.homepages));
  // Three calls are enough to see two pages wrap around: A, B, then A again.
  for (int i = 0; i < 3; ++i) manager.ShowHomePage(c.defaultUrl, c.obeySkipBrowser);
  EXPECT_EQ(opened_.Items(), c.expectedOpened);
}

// ThreeInTurn passes a default of D that must not be opened, since the session has pages of its
// own. The two SkipBrowser cases have the value set to 1 and differ in whether the call obeys it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HomePageTest,
    ::testing::Values(HomePageCase{"TwoAlternate", {L"A", L"B"}, std::nullopt, true, 0, {L"A", L"B", L"A"}},
                      HomePageCase{"ThreeInTurn", {L"A", L"B", L"C"}, L"D", false, 0, {L"A", L"B", L"C"}},
                      HomePageCase{"OneRepeats", {L"A"}, std::nullopt, true, 0, {L"A", L"A", L"A"}},
                      HomePageCase{"DefaultWhenNone", {}, L"D", true, 0, {L"D", L"D", L"D"}},
                      HomePageCase{"NothingToOpen", {}, std::nullopt, false, 0, {}},
                      HomePageCase{"SkipBrowserObeyed", {L"A", L"B"}, L"D", true, 1, {}},
                      HomePageCase{
                          "SkipBrowserIgnored", {L"A", L"B"}, std::nullopt, false, 1, {L"A", L"B", L"A"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionManagerTest, SkipBrowserKeepsTheFirstConnectionFromOpeningTheHomePage) {
  ConnectionManager& manager = Manager();
  ASSERT_TRUE(WriteRegistryDwordValue("SkipBrowser", 1));
  manager.Start();
  // The wait matters for a check that nothing happened: before the post-connect work is done, the
  // count would be zero in any case.
  ASSERT_TRUE(WaitForPostConnects(1));
  EXPECT_EQ(opened_.Size(), 0u);
}

// The reference returned by Manager() is not needed, as the fixture keeps the manager alive. Each
// value must exist as a DWORD, so a user can find it in the registry and change it.
TEST_F(ConnectionManagerTest, ConstructionCreatesTheSkipValues) {
  Manager();
  for (const char* name : {"SkipBrowser", "SkipProxySettings", "SkipAutoConnect"}) {
    platform::RegistryValue value;
    EXPECT_EQ(platform::RegistryQueryValue(platform::Hive::CurrentUser, kRegistrySettingsKey, name, &value),
              platform::ERROR_SUCCESS)
        << name;
    EXPECT_EQ(value.type, platform::RegistryType::Dword) << name;
  }
}

// The sent field is the service's answer and counts only when there is a service and it does not
// throw.
struct FeedbackCase {
  const char* name;
  bool haveService;
  bool sent;
  bool throwsStop;
  std::vector<unsigned> expectedPosts;
};

class FeedbackTest : public ConnectionManagerTest, public ::testing::WithParamInterface<FeedbackCase> {};

TEST_P(FeedbackTest, PostsTheOutcomeToTheMainWindow) {
  const FeedbackCase& c = GetParam();
  ConnectionManagerServices services = Services();
  Recorded<std::wstring> texts;
  if (c.haveService) {
    services.sendFeedback = [&](const std::wstring& text) {
      texts.Add(text);
      // A stop while sending is neither success nor failure, so nothing may be posted to the
      // window in that case.
      if (c.throwsStop) throw StopSignal::ExitStopException();
      return c.sent;
    };
  }
  ConnectionManager& manager = Manager(std::move(services));
  manager.SendFeedback(L"hello");
  // Waits for the thread's exit line instead of a posted message, because the Stopped case posts
  // none.
  ASSERT_TRUE(tovtest::WaitFor(
      [&] { return log_.Count(L"DEBUG: ConnectionManager::ConnectionManagerFeedbackThread: exit") == 1; },
      kDeadline));
  EXPECT_EQ(window_.messages.Items(), c.expectedPosts);
  EXPECT_EQ(texts.Items(), c.haveService ? std::vector<std::wstring>{L"hello"} : std::vector<std::wstring>{});
  // Stops the manager while the texts list still exists. TearDown would be too late for that, as
  // it runs after the locals captured by the service are gone.
  manager.Stop(StopReason::UserDisconnect);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FeedbackTest,
    ::testing::Values(FeedbackCase{"Sent", true, true, false, {platform::WM_TOV_FEEDBACK_SENT}},
                      FeedbackCase{"Failed", true, false, false, {platform::WM_TOV_FEEDBACK_FAILED}},
                      FeedbackCase{"NoService", false, false, false, {platform::WM_TOV_FEEDBACK_FAILED}},
                      FeedbackCase{"Stopped", true, false, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionManagerTest, FeedbackWhileOneIsRunningIsIgnored) {
  Gate gate;
  Recorded<std::wstring> texts;
  ConnectionManagerServices services = Services();
  services.sendFeedback = [&](const std::wstring& text) {
    texts.Add(text);
    gate.Pass();
    return true;
  };
  ConnectionManager& manager = Manager(std::move(services));
  manager.SendFeedback(L"first");
  // The first text is recorded inside the service, which then waits at the gate. From here on the
  // feedback thread is certain to be busy when the second text is offered.
  ASSERT_TRUE(tovtest::WaitFor([&] { return texts.Size() == 1; }, kDeadline));
  manager.SendFeedback(L"second");
  gate.Open();
  ASSERT_TRUE(tovtest::WaitFor([&] { return window_.messages.Size() == 1; }, kDeadline));
  // The first thread posts its answer a moment before it ends, so "third" is
  // offered until a thread takes it; one that took it adds it before it ends,
  // so no offer after that can start another.
  ASSERT_TRUE(tovtest::WaitFor(
      [&] {
        if (texts.Size() == 1) manager.SendFeedback(L"third");
        return texts.Size() == 2;
      },
      kDeadline));
  ASSERT_TRUE(tovtest::WaitFor([&] { return window_.messages.Size() == 2; }, kDeadline));
  // Joins the feedback thread before the gate and the text list, both locals that the service
  // refers to, go out of scope.
  manager.Stop(StopReason::UserDisconnect);
  // The missing "second" is the point: it was dropped, not queued for when the first one finished.
  EXPECT_EQ(texts.Items(), (std::vector<std::wstring>{L"first", L"third"}));
  EXPECT_EQ(window_.messages.Items(),
            (std::vector<unsigned>{platform::WM_TOV_FEEDBACK_SENT, platform::WM_TOV_FEEDBACK_SENT}));
}

TEST_F(ConnectionManagerTest, StopWaitsForTheFeedbackThread) {
  Gate gate;
  ConnectionManagerServices services = Services();
  services.sendFeedback = [&](const std::wstring&) {
    gate.Pass();
    return true;
  };
  ConnectionManager& manager = Manager(std::move(services));
  manager.SendFeedback(L"text");
  // Stop is the main thread's call, so another thread opens the gate a while
  // later and notes whether Stop had returned by then.
  std::atomic<bool> stopped{false};
  // Written before the gate opens. A Stop that waits for the feedback thread cannot return until
  // after that, so the value is settled when it is checked.
  std::atomic<bool> stoppedBeforeOpen{false};
  platform::Thread opener([&] {
    // Gives a Stop that wrongly returns early time to set the stopped flag before the opener looks
    // at it.
    platform::Sleep(300ms);
    stoppedBeforeOpen = stopped.load();
    gate.Open();
  });
  manager.Stop(StopReason::UserDisconnect);
  stopped = true;
  EXPECT_FALSE(stoppedBeforeOpen);
  EXPECT_EQ(log_.Count(L"DEBUG: ConnectionManager::Stop: Feedback thread died"), 1);
}

// A call made from a thread that its contract excludes.
struct MisplacedCall {
  const char* name;
  bool fromAnotherThread;  // else from the main thread
  std::function<void(ConnectionManager&)> call;
  // A regular expression matched against the dying process's error output, which is why the dot is
  // escaped.
  const char* failedCheck;
};

class ThreadContractTest : public ConnectionManagerTest,
                           public ::testing::WithParamInterface<MisplacedCall> {};

// Debug builds stop such a call where it is made, before it races the owning
// thread for the run's threads.
TEST_P(ThreadContractTest, MisplacedCallAbortsDebugBuilds) {
#ifdef NDEBUG
  // Returns from the test, so the death test below is not reached in release builds and no manager
  // is made.
  GTEST_SKIP() << "release builds leave the thread checks out";
#endif
  // In this style GoogleTest starts the test program afresh for the death test instead of just
  // forking, which matters when other threads may be running. The child repeats the test from
  // SetUp, so it builds its own manager.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const MisplacedCall& c = GetParam();
  ConnectionManager& manager = Manager();
  const auto misplaced = [&] {
    if (c.fromAnotherThread) {
      platform::Thread other([&] { c.call(manager); });
      other.Wait();
    } else {
      c.call(manager);
    }
  };
  // The statement runs in the child process in debug builds, so the thread it creates and the
  // abort leave this process and its manager alone.
  EXPECT_DEBUG_DEATH(misplaced(), c.failedCheck);
}

// The first three calls belong to the main thread and are made from another one. DoPostConnect
// belongs to the server loop, so there the main thread, which runs the test, is the wrong one.
INSTANTIATE_TEST_SUITE_P(
    Calls, ThreadContractTest,
    ::testing::Values(MisplacedCall{"StartOffTheMainThread", true, [](ConnectionManager& m) { m.Start(); },
                                    "mainThread_\\.IsCurrent"},
                      MisplacedCall{"StopOffTheMainThread", true,
                                    [](ConnectionManager& m) { m.Stop(StopReason::UserDisconnect); },
                                    "mainThread_\\.IsCurrent"},
                      MisplacedCall{"SendFeedbackOffTheMainThread", true,
                                    [](ConnectionManager& m) { m.SendFeedback(L"text"); },
                                    "mainThread_\\.IsCurrent"},
                      MisplacedCall{"DoPostConnectOffTheServerLoop", false,
                                    [](ConnectionManager& m) { m.DoPostConnect(MakeSession({}), false); },
                                    "serverLoop_\\.IsCurrent"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PaveCase {
  const char* name;
  bool haveWriter;
  // What the writer returns. It is false when there is no writer, so it also serves as the
  // expected result of PaveUpgrade.
  bool written;
};

class PaveUpgradeTest : public ConnectionManagerTest, public ::testing::WithParamInterface<PaveCase> {};

TEST_P(PaveUpgradeTest, MarksPavedOnlyWhenWritten) {
  const PaveCase& c = GetParam();
  ConnectionManagerServices services = Services();
  Recorded<std::string> written;
  if (c.haveWriter) {
    services.writeUpgrade = [&](const std::string& bytes) {
      written.Add(bytes);
      return c.written;
    };
  }
  ConnectionManager& manager = Manager(std::move(services));
  // Offering a version through the session's config makes an upgrade available without a run.
  manager.HandleHandshakeResponse(MakeSession({}, R"({"upgrade_client_version":"9"})"));
  EXPECT_TRUE(manager.IsUpgradeAvailable());
  EXPECT_EQ(manager.PaveUpgrade("new program"), c.written);
  // Only a successful write ends the offer. After a failed one the upgrade stays available, so it
  // can be tried again.
  EXPECT_EQ(manager.IsUpgradeAvailable(), !c.written);
  EXPECT_EQ(written.Size(), c.haveWriter ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Writers, PaveUpgradeTest,
                         ::testing::Values(PaveCase{"Written", true, true},
                                           PaveCase{"WriteFailed", true, false},
                                           PaveCase{"NoWriter", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Paving during a connection must not interrupt it. The relaunch waits until the connection ends
// and the loop comes round again, and it takes the place of the next attempt.
TEST_F(ConnectionManagerTest, PavedUpgradeRelaunchesAtTheNextLoopTurn) {
  std::atomic<int> relaunches{0};
  ConnectionManagerServices services = Services();
  services.writeUpgrade = [](const std::string&) { return true; };
  services.relaunchProgram = [&] {
    ++relaunches;
    return true;
  };
  ConnectionManager& manager = Manager(std::move(services));
  manager.Start();
  ASSERT_TRUE(WaitForState(ManagerState::Connected));
  ASSERT_TRUE(manager.PaveUpgrade("new program"));
  // The connection is still up here, so a relaunch at this point would have cut it off.
  EXPECT_EQ(relaunches, 0);

  transports_.dropRequested = true;
  ASSERT_TRUE(
      tovtest::WaitFor([&] { return log_.Count(kLoop + std::wstring(L"exiting thread")) == 1; }, kDeadline));
  EXPECT_EQ(relaunches, 1);
  // A successful relaunch is followed by WM_QUIT to the main window, so the old program closes.
  EXPECT_EQ(window_.messages.Items(), std::vector<unsigned>{platform::WM_QUIT});
  EXPECT_EQ(transports_.attempts.Size(), 1u);
  // The loop leaves the state as it was: the program is about to quit.
  EXPECT_EQ(manager.GetState(), ManagerState::Starting);
}

TEST_F(ConnectionManagerTest, OfferedUpgradeIsDownloadedOnItsOwnThreadUntilStop) {
  transports_.SetSession(MakeSession({}, R"({"upgrade_client_version":"9"})"));
  std::atomic<int> downloads{0};
  ConnectionManagerServices services = Services();
  // Runs on the manager's upgrade thread and uses manager_, since the local reference is declared
  // only below. Its loop leaves UnexpectedDisconnect out of the reasons it watches, so it outlives
  // the dropped connection and ends on a user stop or an exit.
  services.upgradeDownload = [&](IDownloadHost&) {
    ++downloads;
    EXPECT_EQ(manager_->CurrentSessionInfo().GetUpgradeVersion(), "9");
    // Outlasts the reconnect below, as a long download does.
    const unsigned stops = StopReason::UserDisconnect | StopReason::Exit;
    while (GlobalStopSignal::Shared().CheckSignal(stops) == 0) platform::Sleep(10ms);
    GlobalStopSignal::Shared().CheckSignal(stops, true);
  };
  ConnectionManager& manager = Manager(std::move(services));
  manager.Start();
  ASSERT_TRUE(WaitForState(ManagerState::Connected));
  ASSERT_TRUE(tovtest::WaitFor([&] { return downloads == 1; }, kDeadline));

  // A reconnect finds the download still running and starts no second one.
  transports_.dropRequested = true;
  // Waiting for the second attempt first is needed: right after the drop is requested the state
  // can still be Connected from the first connection, and the next wait would pass at once.
  ASSERT_TRUE(WaitForAttempts(2));
  ASSERT_TRUE(WaitForState(ManagerState::Connected));
  manager.Stop(StopReason::UserDisconnect);
  // Checked after Stop has ended the threads, so a late second download could not slip past the
  // check.
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(log_.Count(L"DEBUG: ConnectionManager::Stop: Upgrade thread died"), 1);
}

// A request to the session's server as the manager made it.
struct SentRequest {
  // The transport's name, or empty if the request carried no transport. The values are copied, so
  // they can be checked after the request object is gone. MakeRequest fills the fields by
  // position, so a change of order here has to be made there too.
  std::wstring transport;
  ServerRequestRoute route;
  std::string clientSessionId;
  std::wstring path;
  // Whether the stop condition pointed at the process-wide signal; the reasons below are the mask
  // it watched for.
  bool globalSignal;
  unsigned reasons;
  std::optional<std::wstring> headers;
  std::optional<std::string> body;
};

// Stands in for the server requests: records each one and answers as told.
class RecordingServer : public IServerRequester {
 public:
  // Sets the reply for the requests that follow. With answered false they get no value at all,
  // which is different from an empty response.
  void Answer(bool answered, std::string response) {
    std::lock_guard<std::mutex> lock(mutex_);
    answered_ = answered;
    response_ = std::move(response);
  }
  // Each request is recorded before the reply is chosen, so requests that go unanswered are
  // counted too. The mutex guards only the reply; the list has its own.
  std::optional<std::string> MakeRequest(const ServerRequestParameters& request) override {
    const IRunTransport* transport = request.currentTransport;
    const StopCondition& stop = request.stopCondition;
    sent.Add({transport ? transport->ProtocolName() : L"", request.route,
              request.sessionInfo.GetClientSessionID(), request.path,
              stop.signal == &GlobalStopSignal::Shared(), stop.reasons, request.additionalHeaders,
              request.body});
    std::lock_guard<std::mutex> lock(mutex_);
    if (!answered_) return std::nullopt;
    return response_;
  }

  Recorded<SentRequest> sent;

 private:
  std::mutex mutex_;
  bool answered_ = true;
  std::string response_;
};

// The part of the query that the connected and status requests share. Paths are compared as whole
// strings, so the order counts. The fixed end comes from MakeSession's secret, the relay name of a
// "VPN" transport and the session ID set in SetUp.
std::wstring SessionQuery(const SessionInfo& session) {
  return L"?client_session_id=" + UTF8ToWString(session.GetClientSessionID()) + L"&propagation_channel_id=" +
         UTF8ToWString(PROPAGATION_CHANNEL_ID) + L"&sponsor_id=" + UTF8ToWString(SPONSOR_ID) +
         L"&client_version=" + UTF8ToWString(CLIENT_VERSION) +
         L"&server_secret=SECRET7&relay_protocol=RelayVPN&session_id=S-1";
}

std::optional<std::string> LastConnected() {
  std::string value;
  // Keeps a value that cannot be read apart from one that is present but empty.
  if (!ReadRegistryStringValue("LastConnected", value)) return std::nullopt;
  return value;
}

// A run over a transport whose client runs the session protocol, as the VPN's.
class SessionRequestTest : public ConnectionManagerTest {
 protected:
  // The base runs first because it puts in a session of its own. The one set afterwards is kept in
  // session_, so expected queries are built from the same session the manager uses.
  void SetUp() override {
    ConnectionManagerTest::SetUp();
    transports_.SetSession(session_);
    transports_.traits.clientRunsSessionProtocol = true;
    transports_.traits.sessionId = L"S-1";
    bool tooLarge = false;
    ASSERT_TRUE(WriteRegistryStringValue("Transport", std::string("VPN"), tooLarge));
  }
  // Starts and waits until the post-connect work, home page included, is done.
  ConnectionManager& StartAndConnect() {
    ConnectionManagerServices services = Services();
    services.serverRequests = &server_;
    ConnectionManager& manager = Manager(std::move(services));
    manager.Start();
    // Opening the home page marks the end of the wait, so the session needs a page and the browser
    // must not be skipped. EXPECT is used because ASSERT cannot return from a function that has a
    // result.
    EXPECT_TRUE(tovtest::WaitFor([&] { return opened_.Size() == 1; }, kDeadline));
    return manager;
  }

  const SessionInfo session_ = MakeSession({L"https://home.example/a"});
  RecordingServer server_;
};

// Both constants are only the start of a line; details of the parse error follow, so tests compare
// prefixes.
const std::wstring kParseFailedLine =
    L"ConnectionManager::DoPostConnect:515: 'connected' response parse failed: ";
const std::wstring kParseExceptionLine = L"ConnectionManager::DoPostConnect: JSON parse exception: ";

struct ConnectedCase {
  const char* name;
  // No value means the registry entry is not written at all, while an empty string is written as
  // such.
  std::optional<std::string> lastConnectedBefore;
  bool answered;
  std::string response;
  std::optional<std::string> lastConnectedAfter;
  // Which of the two parse error lines is expected; empty matches neither, so both must be absent.
  std::wstring linePrefix;
};

class ConnectedRequestTest : public SessionRequestTest,
                             public ::testing::WithParamInterface<ConnectedCase> {};

TEST_P(ConnectedRequestTest, SendsTheLastTimestampAndKeepsTheNewOne) {
  const ConnectedCase& c = GetParam();
  bool tooLarge = false;
  if (c.lastConnectedBefore) {
    ASSERT_TRUE(WriteRegistryStringValue("LastConnected", *c.lastConnectedBefore, tooLarge));
  }
  server_.Answer(c.answered, c.response);
  StartAndConnect();

  const std::vector<SentRequest> sent = server_.sent.Items();
  ASSERT_EQ(sent.size(), 1u);
  // A missing and an empty timestamp are both sent as "None"; a stored "T1" goes out unchanged.
  const std::string sentBack =
      c.lastConnectedBefore && !c.lastConnectedBefore->empty() ? *c.lastConnectedBefore : "None";
  EXPECT_EQ(sent[0].path,
            L"/connected" + SessionQuery(session_) + L"&last_connected=" + UTF8ToWString(sentBack));
  EXPECT_EQ(sent[0].transport, L"VPN");
  EXPECT_EQ(sent[0].route, ServerRequestRoute::TunnelOnly);
  EXPECT_EQ(sent[0].clientSessionId, session_.GetClientSessionID());
  EXPECT_TRUE(sent[0].globalSignal);
  EXPECT_EQ(sent[0].reasons, StopReason::All);
  EXPECT_FALSE(sent[0].headers.has_value());
  EXPECT_FALSE(sent[0].body.has_value());
  EXPECT_EQ(LastConnected(), c.lastConnectedAfter);
  const std::vector<std::wstring> lines = log_.Lines();
  for (const std::wstring& prefix : {kParseFailedLine, kParseExceptionLine}) {
    // Searching backwards from position 0 can match only at the start, which makes this a
    // starts-with test.
    const auto startsSo = [&](const std::wstring& line) { return line.rfind(prefix, 0) == 0; };
    // Both prefixes are checked in each case, so the wrong kind of error line fails the test as
    // well as a missing one.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), startsSo), prefix == c.linePrefix ? 1 : 0)
        << WStringToUTF8(prefix);
  }
}

// An object without the field stores "0", and the number 1234 is stored as "1234". "<html>" does
// not parse and "[1]" parses but is no object; they give different log lines, yet both leave T1 in
// place.
INSTANTIATE_TEST_SUITE_P(
    Answers, ConnectedRequestTest,
    ::testing::Values(
        ConnectedCase{"FirstOnThisMachine", std::nullopt, true,
                      R"({"connected_timestamp":"2026-12-20T10:00:00.000Z"})", "2026-12-20T10:00:00.000Z",
                      L""},
        ConnectedCase{"EmptyCountsAsMissing", "", true, R"({"connected_timestamp":"T2"})", "T2", L""},
        ConnectedCase{"EmptyObjectStoresZero", "T1", true, "{}", "0", L""},
        ConnectedCase{"NumberStoresItsDecimalText", "T1", true, R"({"connected_timestamp":1234})", "1234",
                      L""},
        ConnectedCase{"NotJsonKeepsTheOldValue", "T1", true, "<html>", "T1", kParseFailedLine},
        ConnectedCase{"NotAnObjectKeepsTheOldValue", "T1", true, "[1]", "T1", kParseExceptionLine},
        ConnectedCase{"FailedRequestIsIgnored", "T1", false, "", "T1", L""}),
    [](const auto& info) { return std::string(info.param.name); });

// A requester is supplied, so the absence of requests comes from the transport's flag alone.
// LastConnected must then stay unwritten too.
TEST_F(SessionRequestTest, ATransportWhoseHelperRunsTheSessionMakesNoRequest) {
  transports_.traits.clientRunsSessionProtocol = false;
  StartAndConnect();
  EXPECT_EQ(server_.sent.Size(), 0u);
  EXPECT_EQ(LastConnected(), std::nullopt);
}

struct StatusCase {
  const char* name;
  bool final;
  std::wstring sessionId;
  bool answered;
  // The expected result of ReportTrafficStats. The fields after it describe the request and are
  // not compared in the case without a session ID, where none is sent.
  bool reported;
  ServerRequestRoute route;
  unsigned reasons;
  const wchar_t* connectedFlag;
};

class StatusReportTest : public SessionRequestTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusReportTest, GoesTheRouteOfItsKind) {
  const StatusCase& c = GetParam();
  transports_.traits.sessionId = c.sessionId;
  ConnectionManager& manager = StartAndConnect();
  // Connecting may already have sent a request, so the count is taken here instead of being
  // assumed to be zero.
  const size_t before = server_.sent.Size();
  // Changed only after connecting, so an unanswered case affects the status report and not the
  // requests made on the way.
  server_.Answer(c.answered, "");
  const LogLines mark;
  EXPECT_EQ(manager.ReportTrafficStats(c.final, {{"a.example", 1}}, {}, 10), c.reported);

  const std::vector<SentRequest> sent = server_.sent.Items();
  const int noIdLines =
      mark.Count(L"DEBUG: ConnectionManager::GetStatusRequestPath: no session ID; not sending status");
  if (c.sessionId.empty()) {
    EXPECT_EQ(sent.size(), before);
    EXPECT_EQ(noIdLines, 1);
    return;
  }
  EXPECT_EQ(noIdLines, 0);
  ASSERT_EQ(sent.size(), before + 1);
  const SentRequest& status = sent.back();
  // The connected flag is 0 for a final report and 1 for a periodic one.
  EXPECT_EQ(status.path, L"/status" + SessionQuery(session_) + L"&connected=" + c.connectedFlag);
  EXPECT_EQ(status.transport, L"VPN");
  EXPECT_EQ(status.route, c.route);
  EXPECT_TRUE(status.globalSignal);
  EXPECT_EQ(status.reasons, c.reasons);
  EXPECT_EQ(status.headers, std::optional<std::wstring>(L"Content-Type: application/json"));
  EXPECT_TRUE(status.body.has_value());
}

// A final report may take any route and names no stop reason that could interrupt it, since the
// tunnel is on its way down. A periodic one keeps to the tunnel and gives way to every stop
// reason.
INSTANTIATE_TEST_SUITE_P(Kinds, StatusReportTest,
                         ::testing::Values(StatusCase{"Final", true, L"S-1", true, true,
                                                      ServerRequestRoute::AnyRoute, 0u, L"0"},
                                           StatusCase{"Periodic", false, L"S-1", true, true,
                                                      ServerRequestRoute::TunnelOnly, StopReason::All, L"1"},
                                           StatusCase{"NotReceived", false, L"S-1", false, false,
                                                      ServerRequestRoute::TunnelOnly, StopReason::All, L"1"},
                                           StatusCase{"NoSessionId", true, L"", true, false,
                                                      ServerRequestRoute::AnyRoute, 0u, L"0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionRequestTest, TheStatusBodyIsCompactJsonWithRandomPadding) {
  ConnectionManager& manager = StartAndConnect();
  std::set<size_t> paddingLengths;
  // Padding lengths are random, so two rounds could agree by chance. Over thirty rounds at least
  // two different lengths are expected.
  for (int i = 0; i < 30; ++i) {
    // Page b is passed before a, while the expected list below has a first: entries go out ordered
    // by name. The byte count is above 4294967295, so a cut to 32 bits would show.
    ASSERT_TRUE(manager.ReportTrafficStats(false, {{"b.example", 2}, {"a.example", 1}}, {{"x.example", 5}},
                                           12345678901ull));
    const std::string body = *server_.sent.Items().back().body;
    Json::Value sent;
    ASSERT_TRUE(ParseJsonLenient(body, sent)) << body;
    // Writing the parsed value again must give the same text, which rules out extra spaces or line
    // breaks in the body.
    ASSERT_EQ(WriteCompactJson(sent), body);
    // The full list of names is compared, so an additional field in the report fails here.
    EXPECT_EQ(sent.getMemberNames(),
              (std::vector<std::string>{"bytes_transferred", "https_requests", "padding", "page_views"}));
    EXPECT_EQ(sent["bytes_transferred"].asUInt64(), 12345678901ull);
    Json::Value pageViews;
    ASSERT_TRUE(
        ParseJsonLenient(R"([{"count":1,"page":"a.example"},{"count":2,"page":"b.example"}])", pageViews));
    EXPECT_EQ(sent["page_views"], pageViews);
    Json::Value httpsRequests;
    ASSERT_TRUE(ParseJsonLenient(R"([{"count":5,"domain":"x.example"}])", httpsRequests));
    EXPECT_EQ(sent["https_requests"], httpsRequests);
    const std::string padding = sent["padding"].asString();
    const std::string paddingBytes = Base64Decode(padding);
    EXPECT_LT(paddingBytes.size(), 256u);
    // Encoding the decoded bytes again must give back the same text, so characters that a lenient
    // decoder skips would be noticed.
    EXPECT_EQ(Base64Encode(paddingBytes), padding);
    paddingLengths.insert(paddingBytes.size());
  }
  EXPECT_GT(paddingLengths.size(), 1u);

  ASSERT_TRUE(manager.ReportTrafficStats(true, {}, {}, 0));
  const std::string empty = *server_.sent.Items().back().body;
  // Searches the raw text to make sure that empty lists are written as []; a Json::Value that was
  // never made an array would come out as null.
  EXPECT_NE(empty.find(R"("https_requests":[],)"), std::string::npos) << empty;
  EXPECT_NE(empty.find(R"("page_views":[])"), std::string::npos) << empty;
  EXPECT_NE(empty.find(R"("padding":")"), std::string::npos) << empty;
}

TEST_F(SessionRequestTest, TrafficFiguresReachTheServerButNeverTheStatusHistory) {
  ConnectionManager& manager = StartAndConnect();
  const LogLines mark;
  // The names and the number are distinctive, so finding one in a log line can only mean that it
  // leaked from this report.
  ASSERT_TRUE(manager.ReportTrafficStats(false, {{"diary.example", 4}}, {{"bank.example", 2}}, 987654321ull));

  const std::string body = *server_.sent.Items().back().body;
  const std::vector<std::wstring> recorded = mark.Lines();
  for (const std::string figure : {"diary.example", "bank.example", "987654321"}) {
    // Finding the figure in the body first proves that the search text is right; otherwise its
    // absence from the log would mean nothing.
    EXPECT_NE(body.find(figure), std::string::npos) << figure;
    for (const std::wstring& line : recorded) {
      EXPECT_EQ(line.find(UTF8ToWString(figure)), std::wstring::npos) << WStringToUTF8(line);
    }
  }
  for (const std::wstring& line : recorded) {
    // Looks for the labels as well, so a line that announces such figures in another format is
    // caught too.
    for (const wchar_t* privateLine : {L"BYTES", L"PAGEVIEW", L"HTTPS REQUEST"}) {
      EXPECT_EQ(line.find(privateLine), std::wstring::npos) << WStringToUTF8(line);
    }
  }
}

TEST_F(ConnectionManagerTest, WithoutServerRequestsNothingIsReported) {
  // The transport is set up as for a run that does send requests, so the missing requester is the
  // only reason for the false results below.
  transports_.traits.clientRunsSessionProtocol = true;
  transports_.traits.sessionId = L"S-1";
  ConnectionManager& manager = Manager();
  // Called before any run exists: the report has to fail with false and not depend on a transport
  // being there. The same call is repeated once connected.
  EXPECT_FALSE(manager.ReportTrafficStats(true, {{"page", 1}}, {}, 10));
  manager.Start();
  ASSERT_TRUE(tovtest::WaitFor([&] { return opened_.Size() == 1; }, kDeadline));
  EXPECT_FALSE(manager.ReportTrafficStats(true, {{"page", 1}}, {}, 10));
  EXPECT_EQ(LastConnected(), std::nullopt);
}

}  // namespace
}  // namespace coretest
