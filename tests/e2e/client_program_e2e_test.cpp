// The client program itself, as ./run starts it: a real tovrane3 process with
// the helper it carries, connecting through the relay program, stopped the way
// Ctrl+C stops it or killed the way a crash ends it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "platform/paths.h"
#include "servers/server_list.h"
#include "tests/support/child_process.h"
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

}  // namespace
