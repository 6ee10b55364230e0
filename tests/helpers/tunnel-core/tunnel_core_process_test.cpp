// The tunnel-core program as a process among others: the descriptors it may
// hold, and its end when the client that started it has gone.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>

#include "tests/helpers/proxy-engine/proxy_test_support.h"
#include "tests/helpers/tunnel-core/tunnel_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/relay_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_for.h"

namespace helpertest {
namespace {

using namespace std::chrono_literals;

// The URL proxy alone: a process with a port and no tunnel.
Json::Value UrlProxyConfig() {
  Json::Value config = NormalConfig();
  config["TargetServerEntry"] = ServerEntryLine(ServerEntry{});
  config["DisableApi"] = true;
  return config;
}

rlimit OpenFileLimitOf(pid_t pid) {
  rlimit limit{};
  prlimit(pid, RLIMIT_NOFILE, nullptr, &limit);
  return limit;
}

size_t OpenDescriptorsOf(pid_t pid) {
  const std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

// Lowers this process's soft limit while it lives, so that the children started
// meanwhile begin with it; the hard limit stays.
class LoweredOpenFileLimit {
 public:
  explicit LoweredOpenFileLimit(rlim_t soft) : saved_(OpenFileLimitOf(0)) {
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  LoweredOpenFileLimit(const LoweredOpenFileLimit&) = delete;
  LoweredOpenFileLimit& operator=(const LoweredOpenFileLimit&) = delete;
  ~LoweredOpenFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_;
};

TEST(TunnelCoreProcessTest, TheOpenFileLimitIsRaisedToTheHardLimit) {
  std::unique_ptr<TunnelCoreRun> run;
  {
    const LoweredOpenFileLimit lowered(64);
    run = std::make_unique<TunnelCoreRun>(UrlProxyConfig(), std::nullopt);
  }
  ASSERT_GT(run->HttpPort(), 0) << run->Output();
  const rlimit limit = OpenFileLimitOf(run->Process().Id());
  EXPECT_GT(limit.rlim_max, 64u);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

// An HTTP exchange that the URL proxy answers without going anywhere.
bool Answered(int port) {
  RawClient client(port);
  if (!client.Send("GET /elsewhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
  return client.Read(9, 2s) == "HTTP/1.1 ";
}

TEST(TunnelCoreProcessTest, ConnectionsBeyondItsDescriptorsAreClosedAtOnceAndLaterOnesServed) {
  TunnelCoreRun run(UrlProxyConfig(), std::nullopt);
  const int port = run.HttpPort();
  ASSERT_GT(port, 0) << run.Output();
  const pid_t pid = run.Process().Id();
  // Room for a few connections more than it holds now.
  rlimit limit = OpenFileLimitOf(pid);
  limit.rlim_cur = OpenDescriptorsOf(pid) + 6;
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

  // Clients that never name a destination hold their descriptors.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 20; ++i) held.push_back(std::make_unique<RawClient>(port));
  tovtest::Progress("waiting for the connections without room to be closed");
  // Left in the queue, it would wait until a held one timed out.
  EXPECT_TRUE(held.back()->ReadToEnd(10s));
  EXPECT_FALSE(held.front()->ReadToEnd(100ms)) << "the first ones have room";

  held.clear();
  EXPECT_TRUE(tovtest::WaitFor([&] { return Answered(port); }, 10s, 50ms));
}

// The program's process ID, from the stand-in's first line.
pid_t StandInChild(tovtest::ChildProcess& standIn, std::string& output) {
  while (const std::optional<std::string> line = standIn.ReadLine(20s)) {
    output += *line + "\n";
    if (line->rfind("pid ", 0) == 0) return static_cast<pid_t>(std::stoi(line->substr(4)));
  }
  return 0;
}

// Reads notices from the stand-in until the tunnel is up; the two ports.
std::pair<int, int> PortsOnceTunnelled(tovtest::ChildProcess& standIn, std::string& output) {
  std::pair<int, int> ports;
  while (const std::optional<std::string> line = standIn.ReadLine(40s)) {
    output += *line + "\n";
    Json::Value notice;
    if (!Json::Reader().parse(*line, notice) || !notice.isObject()) continue;
    const std::string type = notice["noticeType"].asString();
    if (type == "ListeningSocksProxyPort") ports.first = notice["data"]["port"].asInt();
    if (type == "ListeningHttpProxyPort") ports.second = notice["data"]["port"].asInt();
    if (type == "Tunnels" && notice["data"]["count"] == 1) return ports;
  }
  return {};
}

// Kills the program if a test leaves it running.
class KilledAtTheEnd {
 public:
  explicit KilledAtTheEnd(pid_t pid) : pid_(pid) {}
  KilledAtTheEnd(const KilledAtTheEnd&) = delete;
  KilledAtTheEnd& operator=(const KilledAtTheEnd&) = delete;
  ~KilledAtTheEnd() {
    if (pid_ <= 0 || tovtest::HasEnded(pid_)) return;
    kill(pid_, SIGKILL);
    tovtest::WaitFor([this] { return tovtest::HasEnded(pid_); }, 10s);
  }

 private:
  pid_t pid_;
};

TEST(TunnelCoreProcessTest, TheProgramEndsAndFreesItsPortsWhenItsClientIsGone) {
  // Orphans come to this process, as they would to init: it can then reap them.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  tovtest::RelayProcess relay({});
  ASSERT_GT(relay.SshPort(), 0);
  struct Case {
    const char* name;
    std::vector<std::string> standInOptions;
    bool killStandIn;
  };
  const Case cases[] = {
      {"the client is killed", {}, true},
      {"the parent is killed while its output is still read", {"--share-output"}, true},
      {"the output is closed while the parent lives", {"--stop-reading-after", "\"Tunnels\""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {TOV_CLIENT_STAND_IN};
    arguments.insert(arguments.end(), c.standInOptions.begin(), c.standInOptions.end());
    const std::vector<std::string> program =
        TunnelCoreCommandLine(NormalConfig(), std::vector{relay.Entry()});
    arguments.insert(arguments.end(), program.begin(), program.end());
    tovtest::ChildProcess standIn(arguments);
    std::string output;
    const pid_t pid = StandInChild(standIn, output);
    ASSERT_GT(pid, 0) << output;
    const KilledAtTheEnd killed(pid);
    const auto [socksPort, httpPort] = PortsOnceTunnelled(standIn, output);
    ASSERT_TRUE(socksPort > 0 && httpPort > 0) << output;

    if (c.killStandIn) {
      standIn.Process().Terminate();
      ASSERT_TRUE(standIn.Process().WaitForExit(10s));
    }
    tovtest::Progress(std::string("waiting for the end of the program: ") + c.name);
    EXPECT_TRUE(tovtest::WaitFor([&] { return tovtest::HasEnded(pid); }, 10s)) << output;
    EXPECT_FALSE(IsListening(socksPort));
    EXPECT_FALSE(IsListening(httpPort));
  }
}

}  // namespace
}  // namespace helpertest
