// The demo network's script as ./run runs it, on a build folder of the test's own
// that borrows this build's relay and tools: a taken or wrong port is named at
// once; a relay that starts runs in a session of its own and replaces one left
// behind, and nothing it leaves running holds ./run's lock; its storage holds
// the server list and routes that the client of the channel accepts.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "config/build_values.h"
#include "crypto/signed_data.h"
#include "servers/server_entry_line.h"
#include "servers/server_list.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/ports.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A build folder whose relay, tools, channel and keys are this build's; its demo
// folder is the test's own.
class DemoBuild {
 public:
  DemoBuild() {
    fs::create_directories(folder_);
    for (const char* part : {"relay", "tools", "channel"})
      fs::create_directory_symlink(fs::path(TOV_BUILD_DIR) / part, folder_ / part);
    fs::create_symlink(fs::path(TOV_BUILD_DIR) / "CMakeCache.txt", folder_ / "CMakeCache.txt");
  }
  DemoBuild(const DemoBuild&) = delete;
  DemoBuild& operator=(const DemoBuild&) = delete;
  // Nothing the script started outlives the test.
  ~DemoBuild() {
    int exitCode = -1;
    tovtest::RunToCompletion({"/bin/bash", TOV_DEMO_NETWORK_SCRIPT, "stop", folder_.string()}, &exitCode);
  }

  int Run(std::string& output) {
    int exitCode = -1;
    output = tovtest::RunToCompletion({"/bin/bash", TOV_DEMO_NETWORK_SCRIPT, folder_.string()}, &exitCode);
    return exitCode;
  }
  // Runs it as ./run does, holding the run's lock on descriptor 9.
  int RunHoldingTheLock(std::string& output) {
    fs::create_directories(Demo());
    int exitCode = -1;
    output = tovtest::RunToCompletion(
        {"/bin/bash", "-c", "exec 9<> \"$1\" && flock -n 9 && exec /bin/bash \"$0\" \"$2\"",
         TOV_DEMO_NETWORK_SCRIPT, RunLock().string(), folder_.string()},
        &exitCode);
    return exitCode;
  }
  fs::path RunLock() const { return Demo() / "run.lock"; }
  pid_t RelayId() const {
    pid_t id = 0;
    std::ifstream(Demo() / "relay.pid") >> id;
    return id;
  }
  fs::path Demo() const { return folder_ / "demo"; }

 private:
  inline static int count_ = 0;
  const fs::path folder_ = tovtest::SandboxRoot() / ("build-" + std::to_string(++count_));
  // The tunnels' ports of a demo network the user may be running are left alone.
  const tovtest::ScopedEnvironment osshPort_{"TOV_DEMO_OSSH_PORT", std::to_string(tovtest::FreePort())};
  const tovtest::ScopedEnvironment meekPort_{"TOV_DEMO_MEEK_PORT", std::to_string(tovtest::FreePort())};
  const tovtest::ScopedEnvironment frontPort_{"TOV_DEMO_FRONT_PORT", std::to_string(tovtest::FreePort())};
};

bool Runs(pid_t id) { return kill(id, 0) == 0; }

// The variables set for the life of the object, each once.
class ScopedVariables {
 public:
  explicit ScopedVariables(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values)
      set_.push_back(std::make_unique<tovtest::ScopedEnvironment>(name, value));
  }

 private:
  std::vector<std::unique_ptr<tovtest::ScopedEnvironment>> set_;
};

// The port the advice offers for the variable instead; 0 when it offers none.
int OfferedPort(const std::string& output, const std::string& variable) {
  std::smatch offer;
  if (!std::regex_search(output, offer, std::regex(variable + "=([0-9]+) \\./run"))) return 0;
  return std::stoi(offer[1]);
}

TEST(DemoNetworkTest, ATakenPortIsNamedAtOnceWithAFreeOneToGiveInsteadAndNothingIsLeftRunningOrListed) {
  tovtest::TakenPort taken;
  const std::string port = std::to_string(taken.Port());
  struct Case {
    const char* variable;
    // Gets the port after the taken one: the advice must not offer a port the
    // demo already uses.
    const char* neighbour;
    std::string said;
  };
  const Case cases[] = {
      {"TOV_DEMO_WEB_PORT", "TOV_DEMO_MEEK_PORT",
       "cannot listen for the web API on 127.0.0.1:" + port + ": Address already in use"},
      {"TOV_DEMO_SSH_PORT", "TOV_DEMO_OSSH_PORT",
       "cannot listen for SSH on 127.0.0.1:" + port + ": Address already in use"},
      {"TOV_DEMO_OSSH_PORT", "TOV_DEMO_WEB_PORT",
       "cannot listen for obfuscated SSH on 127.0.0.1:" + port + ": Address already in use"},
      {"TOV_DEMO_MEEK_PORT", "TOV_DEMO_FRONT_PORT",
       "cannot listen for meek on 127.0.0.1:" + port + ": Address already in use"},
      {"TOV_DEMO_FRONT_PORT", "TOV_DEMO_SSH_PORT",
       "the front for the fronted tunnel cannot listen on 127.0.0.1:" + port + ": Address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    DemoBuild build;
    std::map<std::string, std::string> ports;
    for (const char* variable : {"TOV_DEMO_WEB_PORT", "TOV_DEMO_SSH_PORT", "TOV_DEMO_OSSH_PORT",
                                 "TOV_DEMO_MEEK_PORT", "TOV_DEMO_FRONT_PORT"}) {
      ports[variable] = std::to_string(tovtest::FreePort());
    }
    ports[c.variable] = port;
    ports[c.neighbour] = std::to_string(taken.Port() + 1);
    const ScopedVariables set(ports);
    std::string output;
    EXPECT_EQ(build.Run(output), 1) << output;
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
    const int offered = OfferedPort(output, c.variable);
    EXPECT_GT(offered, 0) << output;
    for (const auto& [variable, value] : ports) EXPECT_NE(std::to_string(offered), value) << variable;
    EXPECT_EQ(output.find("demo network: relay on"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(build.Demo() / "relay.pid"));
    EXPECT_TRUE(ServerList("CoreTransport").GetList().empty());
  }
}

TEST(DemoNetworkTest, APortThatIsNoNumberOrIsGivenTwiceIsNamedBeforeAnythingStarts) {
  const std::string free = std::to_string(tovtest::FreePort());
  struct Case {
    const char* name;
    std::map<std::string, std::string> ports;
    std::string said;
  };
  const Case cases[] = {
      {"a word", {{"TOV_DEMO_WEB_PORT", "https"}}, "TOV_DEMO_WEB_PORT=https is no port number"},
      {"too large", {{"TOV_DEMO_MEEK_PORT", "65536"}}, "TOV_DEMO_MEEK_PORT=65536 is no port number"},
      {"one port twice",
       {{"TOV_DEMO_SSH_PORT", free}, {"TOV_DEMO_OSSH_PORT", free}},
       "TOV_DEMO_SSH_PORT and TOV_DEMO_OSSH_PORT are both " + free},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DemoBuild build;
    const ScopedVariables set(c.ports);
    std::string output;
    EXPECT_EQ(build.Run(output), 1) << output;
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(build.Demo() / "relay.pid"));
    EXPECT_FALSE(fs::exists(build.Demo() / "relay.json"));
  }
}

TEST(DemoNetworkTest, TheRelayRunsInASessionOfItsOwnAndTheNextStartReplacesIt) {
  const int webPort = tovtest::FreePort();
  const int sshPort = tovtest::FreePort();
  tovtest::ScopedEnvironment web("TOV_DEMO_WEB_PORT", std::to_string(webPort));
  tovtest::ScopedEnvironment ssh("TOV_DEMO_SSH_PORT", std::to_string(sshPort));
  DemoBuild build;
  std::string output;
  ASSERT_EQ(build.RunHoldingTheLock(output), 0) << output;
  const pid_t first = build.RelayId();
  // What it leaves running keeps no hold on ./run's lock, or every later ./run
  // would take itself for the second one.
  const int lock = open(build.RunLock().c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  close(lock);
  ASSERT_GT(first, 0);
  // The terminal's Ctrl+C goes to its own session's foreground group only.
  EXPECT_EQ(getsid(first), first);
  EXPECT_TRUE(tovtest::WaitUntilListening(webPort, 10s));
  EXPECT_TRUE(tovtest::WaitUntilListening(sshPort, 10s));
  EXPECT_EQ(tovtest::ModeOf(build.Demo() / "secrets"), 0600u);
  const ServerEntries listed = ServerList("CoreTransport").GetList();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0].ipAddress, "127.0.0.1");
  EXPECT_EQ(listed[0].sshPort, sshPort);
  const std::string secrets = tovtest::ReadFile(build.Demo() / "secrets");
  EXPECT_NE(secrets.find("ssh-password=" + listed[0].sshPassword + "\n"), std::string::npos);
  EXPECT_EQ(tovtest::ReadFile("/proc/" + std::to_string(first) + "/cmdline").find(listed[0].sshPassword),
            std::string::npos);

  ASSERT_EQ(build.Run(output), 0) << output;
  EXPECT_NE(
      output.find("stopping the relay an earlier ./run left running (pid " + std::to_string(first) + ")"),
      std::string::npos)
      << output;
  const pid_t second = build.RelayId();
  EXPECT_NE(second, first);
  EXPECT_TRUE(Runs(second));
  EXPECT_TRUE(tovtest::WaitFor([&] { return !Runs(first); }, 10s));
}

// The request path of a URL of the channel's.
std::string RequestPath(std::string url) { return url.erase(0, url.find('/', std::string("https://").size())); }

TEST(DemoNetworkTest, TheStorageHoldsTheRelaysOwnEntryAndTheRoutesOfItsRegionSignedForTheChannel) {
  const int sshPort = tovtest::FreePort();
  tovtest::ScopedEnvironment web("TOV_DEMO_WEB_PORT", std::to_string(tovtest::FreePort()));
  tovtest::ScopedEnvironment ssh("TOV_DEMO_SSH_PORT", std::to_string(sshPort));
  DemoBuild build;
  std::string output;
  ASSERT_EQ(build.Run(output), 0) << output;
  const std::string relayConfig = tovtest::ReadFile(build.Demo() / "relay.json");
  std::smatch region;
  ASSERT_TRUE(std::regex_search(relayConfig, region, std::regex("\"client_region\": \"([A-Z]{2})\"")))
      << relayConfig;
  std::string routesPath = RequestPath(ROUTES_URL_FORMAT);
  routesPath.replace(routesPath.find("%s"), 2, region[1].str());

  struct Case {
    const char* name;
    std::string requestPath;
    const char* key;
  };
  const Case cases[] = {
      {"server list", SERVER_LIST_FETCH_PATH, SERVER_LIST_SIGNING_KEY},
      {"routes", routesPath, ROUTES_SIGNING_KEY},
  };
  std::map<std::string, std::string> payloads;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = build.Demo() / "storage" / fs::path(c.requestPath).relative_path();
    const std::string package = tovtest::ReadFile(file);
    EXPECT_TRUE(verifySignedDataPackage(c.key, package.data(), package.size(), false, payloads[c.name]))
        << file;
  }
  // The relay's own entry, as the client's list has it at the front.
  const std::string& list = payloads["server list"];
  const ServerEntry published = ReadServerEntryLine(list.substr(0, list.find('\n')));
  EXPECT_EQ(published.sshPort, sshPort);
  const ServerEntries listed = ServerList("CoreTransport").GetList();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(published.ToString(), listed[0].ToString());
  EXPECT_NE(payloads["routes"].find("\n127.0.0.0/8\n"), std::string::npos) << payloads["routes"];
}

}  // namespace
