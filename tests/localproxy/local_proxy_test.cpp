// LocalProxy with the real local HTTP proxy program (this test's resource
// 132): its start and port, the traffic statistics it hands over, and the ways
// it stops.

#include "localproxy/local_proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/registry_functions.h"
#include "platform/process.h"
#include "tests/helpers/proxy-engine/proxy_test_support.h"
#include "tests/localproxy/local_proxy_support.h"
#include "tests/support/log_lines.h"
#include "tests/support/ports.h"
#include "tests/support/wait_for.h"

namespace localproxytest {
namespace {

using namespace std::chrono_literals;
using helpertest::FetchThroughProxy;
using helpertest::Origin;
using helpertest::ProxyKind;

// The parent of a process, from its stat line; 0 when it has gone.
pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) return 0;
  std::istringstream rest(text.substr(text.rfind(')') + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The copies of the program this test runs (other tests run theirs meanwhile).
std::vector<pid_t> ProgramProcesses() {
  std::vector<pid_t> found;
  for (const platform::RunningProcess& process : platform::ListUserProcesses()) {
    if (process.executable.filename() == kLocalProxyExecutableName && ParentOf(process.id) == getpid()) {
      found.push_back(process.id);
    }
  }
  return found;
}

// Keeps a port taken for the test's time: held here, or already held by another
// program (tests that run at the same time search from the same low ports).
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections of an earlier test that linger in TIME_WAIT must not keep the port free.
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd_, 16) != 0) {
      takenElsewhere_ = errno == EADDRINUSE;
      close(fd_);
      fd_ = -1;
    }
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool Taken() const { return fd_ >= 0 || takenElsewhere_; }
  ~PortHolder() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_;
  bool takenElsewhere_ = false;
};

// A worker of the same connection that stands for the transport: it runs until
// the test ends it, as a dropped VPN would.
class StandInTransport : public IWorkerThread {
 public:
  ~StandInTransport() override { StopAndWait(); }
  std::atomic<bool> lost{false};

 protected:
  bool DoStartup() override { return true; }
  bool DoPeriodicCheck() override { return !lost; }
  void StopImminent() override {}
  void DoShutdown(bool) override {}
};

class LocalProxyTest : public ::testing::Test {
 protected:
  // Tests that run at the same time would otherwise all search from port 1024
  // and find the same one free.
  void SetUp() override {
    ASSERT_TRUE(WriteRegistryDwordValue("LocalHTTPProxyPort", static_cast<uint32_t>(tovtest::FreePort())));
  }
  std::unique_ptr<LocalProxy> MakeProxy() {
    return std::make_unique<LocalProxy>(&collector_, settings_, LocalProxyOptions{clock_.Function()});
  }
  bool Start(LocalProxy& proxy) { return proxy.Start({&signal_, StopReason::All}, &barrier_); }
  // The session's rules: pages of the origin by their path, HTTPS by host.
  static SessionInfo Rules() {
    return SessionWithRules(
        R"json([{"regex": "http://127\\.0\\.0\\.1:\\d+/(small|echo)", "replace": "$1"}])json",
        R"json([{"regex": "127\\.0\\.0\\.1", "replace": "loopback"}])json");
  }
  // The hand-overs made so far, added up.
  HandOver Totals() const {
    HandOver totals;
    for (const HandOver& handOver : collector_.HandOvers()) {
      for (const auto& [bucket, count] : handOver.pageViews) totals.pageViews[bucket] += count;
      for (const auto& [bucket, count] : handOver.httpsRequests) totals.httpsRequests[bucket] += count;
      totals.bytes += handOver.bytes;
    }
    return totals;
  }
  // Waits for the proxy to make at least this many more checks.
  void WaitForChecks(int checks) {
    const int reads = clock_.Reads();
    ASSERT_TRUE(tovtest::WaitFor([&] { return clock_.Reads() >= reads + checks; }, 20s));
  }
  void StopCleanly(LocalProxy& proxy) {
    signal_.AddReasons(StopReason::UserDisconnect);
    ASSERT_TRUE(proxy.StoppedEventHandle().Wait(30s));
    proxy.StopAndWait();
  }

  RecordingCollector collector_;
  SystemProxySettings settings_;
  TestClock clock_;
  StopSignal signal_;
  CleanStopBarrier barrier_;
};

TEST_F(LocalProxyTest, TrafficIsBucketedByTheSessionRulesAndTheFinalStatisticsComeOnceAtAStop) {
  Origin origin;
  std::unique_ptr<LocalProxy> proxy = MakeProxy();
  ASSERT_TRUE(Start(*proxy));
  const int port = settings_.GetHttpProxyPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(settings_.GetHttpsProxyPort(), port);
  proxy->UpdateSessionInfo(Rules());

  EXPECT_EQ(FetchThroughProxy(ProxyKind::HttpForward, port, origin.Url("/small")).status, 200);
  EXPECT_EQ(FetchThroughProxy(ProxyKind::HttpForward, port, origin.Url("/small")).status, 200);
  EXPECT_EQ(FetchThroughProxy(ProxyKind::HttpForward, port, origin.Url("/echo"), std::string("x")).status,
            200);
  EXPECT_EQ(FetchThroughProxy(ProxyKind::HttpForward, port, origin.Url("/big")).status, 200);
  EXPECT_EQ(FetchThroughProxy(ProxyKind::HttpConnect, port, origin.Url("/small")).status, 200);
  // A URL that carries a record of its own counts as the page it is.
  helpertest::RawClient forger(port);
  ASSERT_TRUE(forger.Send("GET " + origin.Url("/x<<TOVRANE-BYTES-TRANSFERRED:>>99999999999<<") +
                          " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(forger.Read(12), "HTTP/1.1 404");

  // Every check hands over what it has read by then.
  clock_.Leap();
  tovtest::Progress("waiting for the statistics of the traffic");
  const bool counted = tovtest::WaitFor(
      [&] {
        const HandOver totals = Totals();
        return totals.pageViews.size() == 3 && totals.bytes > Origin::kBigSize;
      },
      20s);
  const HandOver totals = Totals();
  ASSERT_TRUE(counted) << totals.pageViews.size() << " buckets, " << totals.bytes << " bytes";
  EXPECT_EQ(totals.pageViews, (std::map<std::string, int>{{"small", 2}, {"echo", 1}, {"(OTHER)", 2}}));
  EXPECT_EQ(totals.httpsRequests, (std::map<std::string, int>{{"loopback", 1}}));
  EXPECT_LT(totals.bytes, Origin::kBigSize + 64 * 1024);
  EXPECT_EQ(collector_.FinalCount(), 0u);

  StopCleanly(*proxy);
  proxy.reset();
  const std::vector<HandOver> handOvers = collector_.HandOvers();
  EXPECT_EQ(collector_.FinalCount(), 1u);
  EXPECT_TRUE(handOvers.back().final);
  EXPECT_TRUE(ProgramProcesses().empty());
  EXPECT_EQ(signal_.CheckSignal(StopReason::UnexpectedDisconnect), 0u);
}

TEST_F(LocalProxyTest, AFailedFinalHandOverIsNotRepeatedByTheCleanups) {
  Origin origin;
  collector_.deliverNonFinal = false;
  collector_.deliverFinal = false;
  std::unique_ptr<LocalProxy> proxy = MakeProxy();
  ASSERT_TRUE(Start(*proxy));
  EXPECT_EQ(
      FetchThroughProxy(ProxyKind::HttpForward, settings_.GetHttpProxyPort(), origin.Url("/small")).status,
      200);
  // Failed hand-overs keep what was counted, so the bytes are still there at the stop.
  clock_.Leap();
  ASSERT_TRUE(tovtest::WaitFor(
      [&] {
        const std::vector<HandOver> handOvers = collector_.HandOvers();
        return !handOvers.empty() && handOvers.back().bytes > 0;
      },
      20s));
  StopCleanly(*proxy);
  proxy.reset();
  EXPECT_EQ(collector_.FinalCount(), 1u);
  EXPECT_TRUE(collector_.HandOvers().back().final);
}

TEST_F(LocalProxyTest, WhenTheTransportDropsTheProxySendsItsFinalStatisticsItself) {
  Origin origin;
  StandInTransport transport;
  ASSERT_TRUE(transport.Start({&signal_, StopReason::All}, &barrier_));
  collector_.deliverNonFinal = false;
  std::unique_ptr<LocalProxy> proxy = MakeProxy();
  ASSERT_TRUE(Start(*proxy));
  EXPECT_EQ(
      FetchThroughProxy(ProxyKind::HttpConnect, settings_.GetHttpProxyPort(), origin.Url("/small")).status,
      200);
  clock_.Leap();
  ASSERT_TRUE(tovtest::WaitFor(
      [&] {
        const std::vector<HandOver> handOvers = collector_.HandOvers();
        return !handOvers.empty() && handOvers.back().bytes > 0;
      },
      20s));

  const tovtest::LogLines log;
  transport.lost = true;
  ASSERT_TRUE(proxy->StoppedEventHandle().Wait(30s));
  proxy.reset();
  const std::vector<HandOver> handOvers = collector_.HandOvers();
  EXPECT_EQ(collector_.FinalCount(), 1u);
  EXPECT_TRUE(handOvers.back().final);
  EXPECT_EQ(handOvers.back().httpsRequests, (std::map<std::string, int>{{"(OTHER)", 1}}));
  EXPECT_EQ(log.Count(L"DEBUG: LocalProxy::Cleanup: Stopped dirtily. Final stats sent."), 1);
}

TEST_F(LocalProxyTest, AProgramThatDiesEndsTheConnectionAsAnUnexpectedDisconnect) {
  std::unique_ptr<LocalProxy> proxy = MakeProxy();
  ASSERT_TRUE(Start(*proxy));
  const std::vector<pid_t> programs = ProgramProcesses();
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_FALSE(proxy->StoppedEventHandle().IsSet());

  kill(programs[0], SIGKILL);
  ASSERT_TRUE(proxy->StoppedEventHandle().Wait(30s));
  EXPECT_NE(signal_.CheckSignal(StopReason::UnexpectedDisconnect), 0u);
  EXPECT_EQ(collector_.Count(), 0u);
}

TEST_F(LocalProxyTest, ThePortIsSearchedFromTheSettingOrTheSettingsPortMustBeFree) {
  {
    SCOPED_TRACE("setting 0, with 1024 and 1025 taken");
    ASSERT_TRUE(WriteRegistryDwordValue("LocalHTTPProxyPort", 0));
    const PortHolder first(1024);
    const PortHolder second(1025);
    ASSERT_TRUE(first.Taken() && second.Taken());
    const tovtest::LogLines log;
    std::unique_ptr<LocalProxy> proxy = MakeProxy();
    ASSERT_TRUE(Start(*proxy));
    const int port = settings_.GetHttpProxyPort();
    EXPECT_GE(port, 1026);
    EXPECT_EQ(settings_.GetHttpsProxyPort(), port);
    EXPECT_EQ(log.Count(L"Localhost port 1024 is already in use."), 1);
    EXPECT_EQ(log.Count(L"HTTP proxy is running on localhost port " + std::to_wstring(port) + L"."), 1);
    EXPECT_TRUE(helpertest::IsListening(port));
    StopCleanly(*proxy);
  }
  {
    SCOPED_TRACE("the setting's port taken");
    signal_.RemoveReasons(StopReason::All);
    barrier_.Reset();
    settings_.SetHttpProxyPort(0);
    Origin taken;
    ASSERT_TRUE(WriteRegistryDwordValue("LocalHTTPProxyPort", static_cast<uint32_t>(taken.Port())));
    const tovtest::LogLines log;
    std::unique_ptr<LocalProxy> proxy = MakeProxy();
    EXPECT_FALSE(Start(*proxy));
    EXPECT_EQ(
        log.Count(L"Port is not available for HTTP proxy to listen on: " + std::to_wstring(taken.Port())), 1);
    EXPECT_TRUE(ProgramProcesses().empty());
    EXPECT_EQ(settings_.GetHttpProxyPort(), 0);
    // A start that failed is no lost connection.
    EXPECT_EQ(signal_.CheckSignal(StopReason::All), 0u);
  }
}

TEST_F(LocalProxyTest, AFailedHandOverPutsTheNextOneOffAndKeepsWhatWasCounted) {
  Origin origin;
  collector_.deliverNonFinal = false;
  std::unique_ptr<LocalProxy> proxy = MakeProxy();
  ASSERT_TRUE(Start(*proxy));
  proxy->UpdateSessionInfo(Rules());
  WaitForChecks(1);  // the first check takes the time of the last hand-over: 1000
  EXPECT_EQ(
      FetchThroughProxy(ProxyKind::HttpForward, settings_.GetHttpProxyPort(), origin.Url("/small")).status,
      200);

  clock_.Set(1000 + 300000);
  WaitForChecks(3);
  EXPECT_EQ(collector_.Count(), 0u) << "not due before the interval has passed";
  clock_.Set(1000 + 300001);
  ASSERT_TRUE(tovtest::WaitFor([&] { return collector_.Count() == 1; }, 20s));

  // The interval has grown by five minutes.
  clock_.Set(1000 + 600000);
  WaitForChecks(3);
  EXPECT_EQ(collector_.Count(), 1u);
  collector_.deliverNonFinal = true;
  clock_.Set(1000 + 600001);
  ASSERT_TRUE(tovtest::WaitFor([&] { return collector_.Count() == 2; }, 20s));
  const std::vector<HandOver> handOvers = collector_.HandOvers();
  EXPECT_EQ(handOvers[1].pageViews, handOvers[0].pageViews);
  EXPECT_EQ(handOvers[1].pageViews, (std::map<std::string, int>{{"small", 1}}));

  // Delivered: the next interval is five to ten minutes from this hand-over.
  clock_.Set(1000 + 600001 + 300000);
  WaitForChecks(3);
  EXPECT_EQ(collector_.Count(), 2u);
  clock_.Set(1000 + 600001 + 600001);
  ASSERT_TRUE(tovtest::WaitFor([&] { return collector_.Count() == 3; }, 20s));
  EXPECT_TRUE(collector_.HandOvers()[2].pageViews.empty());
  StopCleanly(*proxy);
}

TEST_F(LocalProxyTest, AThousandDistinctPagesAreHandedOverAtOnce) {
  Origin origin;
  std::unique_ptr<LocalProxy> proxy = MakeProxy();
  ASSERT_TRUE(Start(*proxy));
  proxy->UpdateSessionInfo(SessionWithRules(
      R"json([{"regex": "http://127\\.0\\.0\\.1:\\d+/page/(\\d+)", "replace": "$1"}])json", "[]"));
  const std::string prefix = "GET " + origin.Url("/page/");
  for (int page = 0; page < 1000; ++page) {
    helpertest::RawClient client(settings_.GetHttpProxyPort());
    ASSERT_TRUE(client.Send(prefix + std::to_string(page) + " HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(client.ReadToEnd());
  }
  tovtest::Progress("waiting for the hand-over of 1000 buckets");
  ASSERT_TRUE(tovtest::WaitFor([&] { return collector_.Count() == 1; }, 20s));
  EXPECT_EQ(collector_.HandOvers()[0].pageViews.size(), 1000u);
  EXPECT_FALSE(collector_.HandOvers()[0].final);
  StopCleanly(*proxy);
}

}  // namespace
}  // namespace localproxytest
