// Several writers of one list at the same time, as threads with their own list
// objects and as separate processes: every read-modify-write is one step, so no
// entry is lost.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "servers/server_list.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_for.h"

namespace serverstest {
namespace {

using namespace std::chrono_literals;

// Shared by the writers and by Expected, so both sides of the comparison count alike.
constexpr int kPerWriter = 40;

// Reads through a fresh list object without embedded entries. The set drops order, which depends
// on how the writers interleave.
std::set<std::string> ListedAddresses(const std::string& listName) {
  ServerList list(listName, "");
  std::set<std::string> addresses;
  for (const ServerEntry& entry : list.GetList()) addresses.insert(entry.ipAddress);
  return addresses;
}

// Builds prefix + 0 to prefix + 39, so two prefixes give 80 addresses and three give 120. The
// prefixes must differ, or the set would merge them.
std::set<std::string> Expected(const std::vector<std::string>& prefixes) {
  std::set<std::string> addresses;
  for (const std::string& prefix : prefixes) {
    for (int i = 0; i < kPerWriter; ++i) addresses.insert(prefix + std::to_string(i));
  }
  return addresses;
}

#ifdef TOV_SHARING_BETWEEN_PROCESSES
TEST(ServerListSharingTest, TwoProcessesAddingAtOnceLoseNothing) {
  const std::vector<std::string> prefixes = {"10.1.0.", "10.2.0."};
  std::vector<platform::Process> writers;
  for (const std::string& prefix : prefixes) {
    platform::SpawnOptions options;
    // The order is the one the writer reads from argv: list name, address prefix, count.
    options.arguments = {TOV_SERVER_LIST_WRITER, "Shared", prefix, std::to_string(kPerWriter)};
    int error = 0;
    std::optional<platform::Process> writer = platform::Process::Spawn(options, &error);
    ASSERT_TRUE(writer) << "spawn failed: " << error;
    // Both writers are started before either is waited for, so that their updates can overlap.
    writers.push_back(std::move(*writer));
  }
  tovtest::Progress("waiting for the writers");
  for (platform::Process& writer : writers) {
    ASSERT_TRUE(writer.WaitForExit(60s));
    // The writer exits with 1 when an add does not report exactly one new entry or throws.
    EXPECT_EQ(writer.ExitCode(), 0);
  }
  EXPECT_EQ(ListedAddresses("Shared"), Expected(prefixes));
}
#else
TEST(ServerListSharingTest, ThreadsWithTheirOwnObjectsAddingAtOnceLoseNothing) {
  const std::vector<std::string> prefixes = {"10.1.0.", "10.2.0.", "10.3.0."};
  std::vector<std::thread> writers;
  for (const std::string& prefix : prefixes) {
    writers.emplace_back([prefix] {
      // One list object per thread leaves the store as the sole thing the threads share.
      ServerList list("Shared", "");
      for (int i = 0; i < kPerWriter; ++i) {
        list.AddEntriesToList(
            {}, ServerEntry{.ipAddress = prefix + std::to_string(i), .webServerCertificate = "cert"});
      }
    });
  }
  // Joining comes before the final read, and a std::thread destroyed while joinable would end the
  // program.
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(ListedAddresses("Shared"), Expected(prefixes));
}
#endif

}  // namespace
}  // namespace serverstest
