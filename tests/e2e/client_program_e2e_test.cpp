// The client program itself, as ./run starts it: a real tovrane3 process with
// the helper it carries, connecting through the relay program, stopped the way
// Ctrl+C stops it or killed the way a crash ends it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <json/value.h>

#include "platform/internet_settings.h"
#include "platform/paths.h"
#include "servers/server_list.h"
#include "tests/support/child_process.h"
#include "tests/support/client_program.h"
#include "tests/support/gsettings_tool.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/relay_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;

// The client's output up to the line that announces its proxies; empty when it
// ended or the deadline passed first.
std::string AwaitProxies(tovtest::ChildProcess& client) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<std::string> line = client.ReadLine(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!line) break;
    if (line->starts_with("Connected. Local proxies: ")) return *line;
  }
  return {};
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

TEST(ClientProgramTest, AStartAfterACrashWorksAndACleanExitLeavesNothingInTheTemporaryFolder) {
  tovtest::RelayOptions options;
  options.handshake = Json::Value(Json::objectValue);  // no home page to open
  tovtest::RelayProcess relay(options);
  ASSERT_GT(relay.SshPort(), 0) << relay.Output();
  ServerList list("CoreTransport");
  list.AddEntriesToList({}, relay.Entry());
  list.MoveEntriesToFront({relay.Entry()}, true);
  const std::optional<fs::path> temp = platform::PrivateTempDirectory();
  ASSERT_TRUE(temp);

  tovtest::Progress("a run that crashes once connected");
  {
    tovtest::ChildProcess client({TOV_CLIENT_PROGRAM});
    ASSERT_NE(AwaitProxies(client), "");
    client.Kill(SIGKILL);
    client.Wait();
  }
  EXPECT_TRUE(fs::exists(*temp / "tovrane-tunnel-core.exe")) << "a crash has no chance to clean up";

  tovtest::Progress("the next run connects and stops as Ctrl+C stops it");
  tovtest::ChildProcess client({TOV_CLIENT_PROGRAM});
  const std::string announced = AwaitProxies(client);
  ASSERT_NE(announced, "");
  EXPECT_NE(announced.find("SOCKS 127.0.0.1:"), std::string::npos) << announced;
  EXPECT_NE(announced.find(", HTTP 127.0.0.1:"), std::string::npos) << announced;
  client.Kill(SIGINT);
  EXPECT_EQ(client.Wait(kDeadline), 0);
  EXPECT_EQ(Names(*temp), std::vector<std::string>{}) << "the next start writes its own copies";
}

// A first start with no server anywhere: the client keeps trying and says why,
// and neither the remote server list it fetches meanwhile through the URL proxy
// nor anything else makes it look connected. The console shows each state when
// it is news, starting with the start itself.
TEST(ClientProgramTest, WithoutAnyServerItKeepsTryingAndNeverSeemsConnected) {
  tovtest::ClientProgram client;
  ASSERT_TRUE(client.WaitForLines("Fetch remote server list failed", 1, kDeadline)) << client.Output();
  ASSERT_TRUE(
      client.WaitForLines("Tovrane Tunnel: there is no usable server to make a tunnel to", 2, kDeadline))
      << client.Output();
  EXPECT_EQ(client.Terminate(kDeadline), 0);
  const std::string output = client.Output();
  for (const char* claim : {"successfully connected", "SOCKS proxy is running", "\"state\":\"connected\"",
                            "Connected. Local proxies"}) {
    EXPECT_EQ(client.CountLines(claim), 0) << claim << "\n" << output;
  }
  std::vector<std::string> states;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("state: ")) states.push_back(line);
  }
  EXPECT_EQ(states,
            (std::vector<std::string>{R"(state: {"state":"starting","transport":"CoreTransport"})",
                                      R"(state: {"state":"stopping"})", R"(state: {"state":"stopped"})"}))
      << output;
}

// Installs the build into `root` (as DESTDIR) and gives the command line of the
// login-time entry it installs, its program found under `root`.
std::vector<std::string> InstallAndReadAutostartCommand(const fs::path& root) {
  setenv("DESTDIR", root.c_str(), 1);
  int exitCode = -1;
  const std::string output =
      tovtest::RunToCompletion({TOV_CMAKE_COMMAND, "--install", TOV_BUILD_DIR}, &exitCode);
  unsetenv("DESTDIR");
  EXPECT_EQ(exitCode, 0) << output;
  std::ifstream entry(root / "etc/xdg/autostart/tovrane3-restore-proxy-settings.desktop");
  std::vector<std::string> command;
  for (std::string line; std::getline(entry, line);) {
    if (!line.starts_with("Exec=")) continue;
    std::istringstream words(line.substr(5));
    for (std::string word; words >> word;) command.push_back(word);
  }
  if (!command.empty()) command[0] = (root / fs::path(command[0]).relative_path()).string();
  return command;
}

// Runs the login-time guard; its one line of output.
std::string RunGuard(const std::vector<std::string>& command) {
  int exitCode = -1;
  const std::string output = tovtest::RunToCompletion(command, &exitCode);
  EXPECT_EQ(exitCode, 0) << output;
  return output;
}

TEST(ClientProgramTest, TheLoginGuardLeavesARunningClientAloneAndPutsBackWhatACrashedOneLeft) {
  if (!tovtest::InPrivateSessionBus()) return;
  ASSERT_TRUE(platform::DesktopProxySettingsInUse());
  const std::vector<std::string> guard =
      InstallAndReadAutostartCommand(fs::path(getenv("HOME")) / "installed");
  ASSERT_EQ(guard.size(), 2u);
  EXPECT_EQ(guard[1], "--restore-proxy-settings");
  ASSERT_TRUE(fs::exists(guard[0])) << guard[0];

  // The user's own proxy is off (the client would take an active one as its way
  // out), with a host and an ignore list kept for when it is on again.
  tovtest::Gsettings({"set", "org.gnome.system.proxy", "mode", "none"});
  tovtest::Gsettings({"set", "org.gnome.system.proxy.http", "host", "proxy.corp"});
  tovtest::Gsettings({"set", "org.gnome.system.proxy.http", "port", "3128"});
  tovtest::Gsettings({"set", "org.gnome.system.proxy", "ignore-hosts", "['*.corp', 'localhost']"});
  const std::string users = tovtest::DesktopProxyDump();
  EXPECT_NE(RunGuard(guard).find("no proxy settings were left behind"), std::string::npos);

  tovtest::RelayOptions options;
  options.handshake = Json::Value(Json::objectValue);  // no home page to open
  tovtest::RelayProcess relay(options);
  ASSERT_GT(relay.SshPort(), 0) << relay.Output();
  ServerList list("CoreTransport");
  list.AddEntriesToList({}, relay.Entry());
  list.MoveEntriesToFront({relay.Entry()}, true);

  tovtest::ChildProcess client({TOV_CLIENT_PROGRAM, "--console"});
  ASSERT_NE(AwaitProxies(client), "");
  const std::string applied = tovtest::DesktopProxyDump();
  ASSERT_NE(applied, users);
  ASSERT_NE(applied.find("'127.0.0.1'"), std::string::npos) << applied;

  tovtest::Progress("the guard while the client runs");
  EXPECT_NE(RunGuard(guard).find("a client, or another guard, is running"), std::string::npos);
  EXPECT_EQ(tovtest::DesktopProxyDump(), applied);

  tovtest::Progress("the guard after the client crashed");
  client.Kill(SIGKILL);
  client.Wait();
  ASSERT_EQ(tovtest::DesktopProxyDump(), applied) << "a crash has no chance to revert";
  EXPECT_NE(RunGuard(guard).find("replaced by the user's own"), std::string::npos);
  EXPECT_EQ(tovtest::DesktopProxyDump(), users);
  EXPECT_NE(RunGuard(guard).find("no proxy settings were left behind"), std::string::npos);
}

}  // namespace
