/*
 * Checks how servers are picked and moved up a list by how fast they accept a TCP connection,
 * using real loopback sockets and real time rather than fakes. Peer objects play the servers,
 * ServerEntry values point at their ports, and the list is written to system storage before a run
 * probes it. Results are read back from three places: the list's new order, the log lines, and the
 * diagnostic records counted from a mark taken before the run. The later tests drive the same work
 * in the background through ServerListReorder, where starting, stopping and destroying have to
 * interact correctly with a run in progress.
 */
#include "transports/server_list_reorder.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "threads/thread_random.h"
#include "diagnostics/log.h"
#include "servers/server_list.h"
#include "tests/support/log_lines.h"
#include "tests/servers/server_list_support.h"
#include "tests/support/wait_for.h"

namespace transportstest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using serverstest::Addresses;
using tovtest::LogLines;

// NothingMovesWhenNothingAnswers reads the stored text under "ServersReorder", which ends in this
// name, so change the two together.
constexpr const char* kList = "Reorder";
const std::wstring kPreferredLine = L"DEBUG: Preferred servers: 1";

// A TCP socket on a loopback address whose connects complete at once, after a
// delay, never, or are refused. Linux completes the handshake of a listening
// socket by itself, so "later" and "never" keep the accept queue full: with a
// backlog of 0 one parked connection fills it, and the kernel drops further SYNs,
// which the prober's system sends again after about a second. Emptying the queue
// lets that retry in. A socket that is bound but does not listen refuses at once.
class Peer {
 public:
  enum class Kind { AtOnce, Held, Refusing };

  Peer(const std::string& address, Kind kind) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    socklen_t length = sizeof local;
    // The port is left at zero, so bind picks a free one; getsockname then overwrites the local
    // address with the port chosen.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      throw std::runtime_error("cannot bind " + address);
    }
    port_ = ntohs(local.sin_port);
    // The socket stays bound without listening, which keeps the port reserved for as long as this
    // object lives.
    if (kind == Kind::Refusing) return;
    if (listen(fd_, kind == Kind::AtOnce ? 64 : 0) != 0) throw std::runtime_error("listen");
    // Parking connects to this very socket, so it has to come after listen and after port_ is
    // known.
    if (kind == Kind::Held) Park(address);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    if (parked_ >= 0) close(parked_);
    close(fd_);
  }

  int Port() const { return port_; }

  // Empties the accept queue once, so that the next connect attempt gets in.
  void Release() {
    // Takes the parked connection off the queue. accept blocks while the queue is empty, so this
    // is meant for a Held peer, whose parked connection is already waiting.
    const int accepted = accept(fd_, nullptr, nullptr);
    if (accepted >= 0) close(accepted);
  }

 private:
  void Park(const std::string& address) {
    parked_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
    // The connect blocks until the handshake is done, so the queue is already full when the
    // constructor returns and no probe can slip in first.
    if (connect(parked_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
      throw std::runtime_error("cannot park a connection");
    }
  }

  int fd_;
  // Stays at -1 for a peer without a parked connection, which the destructor tests before closing.
  int parked_ = -1;
  int port_ = 0;
};

// With the default capability an entry gets probed on the given port; the reordering test passes
// "VPN" instead to get one that is skipped.
ServerEntry Server(const std::string& address, int port,
                   std::vector<std::string> capabilities = {"handshake"}) {
  return serverstest::Canonical({.ipAddress = address,
                                 .webServerPort = port,
                                 .webServerCertificate = "cert",
                                 .capabilities = std::move(capabilities)});
}

// The time is also filled in for a server that did not answer, and then tells how long the probe
// lasted before giving up.
struct Check {
  bool responded;
  int responseTime;
};

// The "ServerResponseCheck" records added since the mark, by address.
class DiagnosticMark {
 public:
  // The history is shared by the whole process, so its present size separates earlier tests'
  // records from the ones to come.
  DiagnosticMark() : start_(GetDiagnosticHistory().size()) {}
  // Two records for one address collapse into one here, whereas Records keeps both; comparing the
  // two sizes reveals a server probed twice.
  std::map<std::string, Check> Checks() const {
    std::map<std::string, Check> checks;
    for (const Json::Value& data : Records()) {
      checks[data["ipAddress"].asString()] = {data["responded"].asBool(), data["responseTime"].asInt()};
    }
    return checks;
  }
  std::vector<Json::Value> Records() const {
    const Json::Value history = GetDiagnosticHistory();
    std::vector<Json::Value> records;
    for (Json::ArrayIndex i = start_; i < history.size(); ++i) {
      if (history[i]["msg"].asString() == "ServerResponseCheck") records.push_back(history[i]["data"]);
    }
    return records;
  }

 private:
  Json::ArrayIndex start_;
};

TEST(PreferredServersTest, KeepsWhatAnsweredWithinTwiceTheFastest) {
  struct Case {
    std::string name;
    std::vector<ServerProbeResult> results;
    std::vector<std::string> preferred;
  };
  auto result = [](const std::string& address, bool responded, int time) {
    return ServerProbeResult{Server(address, 443), responded, time};
  };
  // The limit is twice the fastest answer: 40 gives 80, so 80 stays and 81 goes. Kept servers stay
  // in input order. Had the failed probe's 5 counted as fastest, the limit would be 10 and the
  // server at 40 would be lost. A fastest time of 0 gives a limit of 0, which shuts out 1.
  const std::vector<Case> cases = {
      {"twice the fastest is in, a millisecond more is out",
       {result("10.0.0.1", true, 81), result("10.0.0.2", true, 40), result("10.0.0.3", true, 80)},
       {"10.0.0.2", "10.0.0.3"}},
      {"what did not answer is out however early it gave up",
       {result("10.0.0.1", false, 5), result("10.0.0.2", true, 40)},
       {"10.0.0.2"}},
      {"nothing answered", {result("10.0.0.1", false, 5000)}, {}},
      {"an answer within the same millisecond",
       {result("10.0.0.1", true, 0), result("10.0.0.2", true, 1)},
       {"10.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Addresses(PreferredServers(c.results)), c.preferred);
  }
}

TEST(ReorderServersTest, MovesWhatAnswersFastBehindTheFirstAndLeavesTheRest) {
  Peer atOnce("127.0.0.2", Peer::Kind::AtOnce);
  Peer later("127.0.0.3", Peer::Kind::Held);
  Peer never("127.0.0.4", Peer::Kind::Held);
  Peer refusing("127.0.0.5", Peer::Kind::Refusing);
  const ServerEntry first = Server("127.0.0.4", never.Port());
  const ServerEntry delayed = Server("127.0.0.3", later.Port());
  // Nothing in this test listens on this address. Were the entry probed, there would be a fifth
  // diagnostic record.
  const ServerEntry unprobed = Server("127.0.0.6", atOnce.Port(), {"VPN"});
  const ServerEntry refused = Server("127.0.0.5", refusing.Port());
  const ServerEntry fast = Server("127.0.0.2", atOnce.Port());
  ServerList list(kList, "");
  list.WriteListToSystem({first, delayed, unprobed, refused, fast});

  SeedThreadRandom(1);
  StopSignal signal;
  LogLines mark;
  DiagnosticMark diagnostics;
  // Released after the prober's first retry, so that its answer comes with the
  // second, about three seconds in: far beyond twice any answer made at once.
  std::thread releaser([&later] {
    std::this_thread::sleep_for(1500ms);
    later.Release();
  });
  tovtest::Progress("reordering");
  ReorderServers(list, {&signal, StopReason::All});
  releaser.join();

  // Only the fast server is preferred, and it moves from last to second place. The head of the
  // list keeps its place although it never answered, and the other three keep their relative
  // order.
  EXPECT_EQ(Addresses(list.GetList()), Addresses({first, fast, delayed, unprobed, refused}));
  const std::map<std::string, Check> checks = diagnostics.Checks();
  // Stops the test here on a wrong count, before the lookups below, where at() would throw for a
  // missing address.
  ASSERT_EQ(checks.size(), 4u) << "the entry without a reachability port is probed";
  EXPECT_TRUE(checks.at(fast.ipAddress).responded);
  EXPECT_TRUE(checks.at(delayed.ipAddress).responded);
  // No answer can come before the queue is emptied at about 1500 ms, so this bound holds whenever
  // the retry arrives.
  EXPECT_GE(checks.at(delayed.ipAddress).responseTime, 1500);
  EXPECT_FALSE(checks.at(first.ipAddress).responded);
  // Leaves a second of slack below the five-second window.
  EXPECT_GE(checks.at(first.ipAddress).responseTime, 4000) << "the window is five seconds";
  EXPECT_FALSE(checks.at(refused.ipAddress).responded);
  EXPECT_EQ(mark.Count(kPreferredLine), 1);
  // The results name the servers probed: the status history, which feedback
  // sends, keeps none of them.
  for (const std::wstring& line : mark.Lines()) {
    for (const auto& [address, check] : checks) {
      EXPECT_EQ(line.find(std::wstring(address.begin(), address.end())), std::wstring::npos) << address;
    }
  }
  // The test itself never signals, so this reason was set during ReorderServers. A signal passed
  // to it is used up, which is why the tests make a new one for every call.
  EXPECT_NE(signal.CheckSignal(StopReason::Cancel), 0u);
}

TEST(ReorderServersTest, NothingMovesWhenNothingAnswers) {
  Peer never("127.0.0.2", Peer::Kind::Held);
  Peer refusing("127.0.0.3", Peer::Kind::Refusing);
  ServerList list(kList, "");
  list.WriteListToSystem({Server("127.0.0.3", refusing.Port()), Server("127.0.0.2", never.Port())});
  const std::string before = serverstest::StoredText("ServersReorder");
  SeedThreadRandom(1);
  StopSignal signal;
  LogLines mark;
  ReorderServers(list, {&signal, StopReason::All});
  // Comparing the stored text catches a change to an entry's contents as well as a change of
  // order.
  EXPECT_EQ(serverstest::StoredText("ServersReorder"), before);
  for (const std::wstring& line : mark.Lines())
    EXPECT_EQ(line.find(L"Preferred servers"), std::wstring::npos);
}

TEST(ReorderServersTest, ProbesAtMostThirtyAndAlwaysTheFirstFifteen) {
  Peer refusing("127.0.1.1", Peer::Kind::Refusing);
  ServerEntries entries;
  // Only the first address has a socket behind it; the others borrow its port, since this test
  // needs no answers.
  for (int i = 1; i <= 40; ++i) entries.push_back(Server("127.0.1." + std::to_string(i), refusing.Port()));
  ServerList list(kList, "");
  list.WriteListToSystem(entries);
  std::set<std::string> tailProbed;
  for (unsigned run = 1; run <= 4; ++run) {
    SCOPED_TRACE(run);
    // A different seed per run lets the choice among the last 25 entries differ between runs.
    SeedThreadRandom(run);
    StopSignal signal;
    // Already signalled: every probe gives up after its first wait.
    signal.AddReasons(StopReason::Cancel);
    DiagnosticMark diagnostics;
    ReorderServers(list, {&signal, StopReason::All});
    const std::map<std::string, Check> checks = diagnostics.Checks();
    // Thirty records and thirty distinct addresses together show that no server was probed twice
    // in a run.
    EXPECT_EQ(diagnostics.Records().size(), 30u);
    EXPECT_EQ(checks.size(), 30u);
    for (size_t i = 0; i < entries.size(); ++i) {
      const bool probed = checks.count(entries[i].ipAddress) != 0;
      if (i < 15) {
        EXPECT_TRUE(probed) << entries[i].ipAddress;
      } else if (probed) {
        tailProbed.insert(entries[i].ipAddress);
      }
    }
  }
  // Each run probes 15 of the 25 entries behind the first fifteen. A fixed choice would leave
  // exactly 15 addresses here after four runs, so more than 15 proves that it varies.
  EXPECT_GT(tailProbed.size(), 15u) << "the entries behind the first fifteen are never shuffled";
  EXPECT_EQ(Addresses(list.GetList()), Addresses(entries));
}

// A list whose one server never answers, so that a run lasts its whole window
// unless it is stopped.
class ServerListReorderTest : public ::testing::Test {
 protected:
  void SetUp() override { list_.WriteListToSystem({Server("127.0.0.2", never_.Port())}); }

  size_t Checks() const { return diagnostics_.Records().size(); }

  Peer never_{"127.0.0.2", Peer::Kind::Held};
  ServerList list_{kList, ""};
  // Taken once when the fixture is built, so Checks() adds up over all runs within one test.
  DiagnosticMark diagnostics_;
};

// Long enough to tell a stopped run from one that used its whole window.
constexpr auto kWellWithinTheWindow = 4s;

TEST_F(ServerListReorderTest, StopEndsARunEarlyAndAllowsTheNext) {
  ServerListReorder reorder;
  reorder.Start(&list_);
  EXPECT_TRUE(reorder.IsRunning());
  const auto start = Clock::now();
  reorder.Stop(StopReason::Cancel);
  EXPECT_LT(Clock::now() - start, kWellWithinTheWindow);
  EXPECT_FALSE(reorder.IsRunning());
  // The record is there as soon as Stop returns: Stop waits for the run to finish, and an
  // interrupted probe is still recorded.
  EXPECT_EQ(Checks(), 1u);

  reorder.Start(&list_);
  EXPECT_TRUE(reorder.IsRunning());
  // A new start replaces the run in progress.
  reorder.Start(&list_);
  // One record is from the stopped run and one from the run just replaced, so Start waits for the
  // old run to end. The newest run is still probing and has recorded nothing.
  EXPECT_EQ(Checks(), 2u);
  EXPECT_TRUE(reorder.IsRunning());
}

TEST_F(ServerListReorderTest, ARunEndsByItselfAfterItsWindow) {
  ServerListReorder reorder;
  reorder.Start(&list_);
  // No Stop is called here, so the run itself has to clear the running state; 30 seconds is ample
  // for a five-second window.
  ASSERT_TRUE(tovtest::WaitFor([&] { return !reorder.IsRunning(); }, 30s));
  EXPECT_EQ(Checks(), 1u);
  reorder.Start(&list_);
  EXPECT_TRUE(reorder.IsRunning());
}

TEST_F(ServerListReorderTest, DestructionWaitsForTheRunAndAnExitStopEndsStarting) {
  auto running = std::make_unique<ServerListReorder>();
  running->Start(&list_);
  const auto start = Clock::now();
  tovtest::Progress("destroying during a run");
  // The destructor has to stop the run and wait for it, since the run uses a list that the fixture
  // owns.
  running.reset();
  EXPECT_LT(Clock::now() - start, kWellWithinTheWindow);
  EXPECT_EQ(Checks(), 1u);

  ServerListReorder reorder;
  reorder.Stop(StopReason::Exit);
  reorder.Start(&list_);
  EXPECT_FALSE(reorder.IsRunning());
  // A later Cancel does not lift the Exit reason. Cancel alone would have allowed the next start,
  // as the first fixture test shows.
  reorder.Stop(StopReason::Cancel);
  reorder.Start(&list_);
  EXPECT_FALSE(reorder.IsRunning()) << "only destruction's reason stays set";
  // Still the one record from the destroyed object's run, so neither refused start probed
  // anything.
  EXPECT_EQ(Checks(), 1u);
}

}  // namespace
}  // namespace transportstest
