/*
 * Gives a test a network namespace where it can cut single TCP ports. The first call to
 * InPrivateNetwork reruns the test case under unshare; in the rerun, recognised by its environment
 * marker, it brings up loopback and adds the nftables table and chain. DropTcpPort and
 * RestoreTcpPort work on that chain, so they need InPrivateNetwork to have returned true.
 */
#include "tests/support/private_network.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/case_rerun.h"
#include "tests/support/child_process.h"

namespace tovtest {
namespace {

constexpr const char* kChildMarker = "TOV_IN_PRIVATE_NETWORK";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kNft = "/usr/sbin/nft";
constexpr const char* kIp = "/usr/sbin/ip";

void Run(const std::vector<std::string>& command) {
  int exitCode = -1;
  const std::string output = RunToCompletion(command, &exitCode);
  ASSERT_EQ(exitCode, 0) << command[0] << ": " << output;
}

// The name is stored as the rule's comment and is what RestoreTcpPort searches for: port 443 gives
// "port443".
std::string RuleName(int port) { return "port" + std::to_string(port); }

// GTEST_SKIP returns from this function only, so InPrivateNetwork still has to return false
// itself.
void RunAgainInPrivateNetwork() {
  if (geteuid() != 0) {
    GTEST_SKIP() << "cutting the network needs root (a network namespace and nftables)";
  }
  for (const char* tool : {kUnshare, kNft, kIp}) {
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  RunCaseAgainUnder({kUnshare, "--net", "--"}, kChildMarker);
}

}  // namespace

bool InPrivateNetwork() {
  if (std::getenv(kChildMarker) != nullptr) {
    Run({kIp, "link", "set", "lo", "up"});
    Run({kNft, "add table inet tovcut"});
    Run({kNft, "add chain inet tovcut output { type filter hook output priority 0 ; }"});
    return !::testing::Test::HasFatalFailure();
  }
  RunAgainInPrivateNetwork();
  return false;
}

void DropTcpPort(int port) {
  const std::string number = std::to_string(port);
  // Both directions: the client's packets to the port and the answers from it.
  Run({kNft, "add rule inet tovcut output tcp dport " + number + " drop comment \"" + RuleName(port) + "\""});
  Run({kNft, "add rule inet tovcut output tcp sport " + number + " drop comment \"" + RuleName(port) + "\""});
}

void RestoreTcpPort(int port) {
  int exitCode = -1;
  const std::string listing = RunToCompletion({kNft, "-a", "list chain inet tovcut output"}, &exitCode);
  ASSERT_EQ(exitCode, 0) << listing;
  const std::string marker = "comment \"" + RuleName(port) + "\" # handle ";
  for (size_t at = listing.find(marker); at != std::string::npos; at = listing.find(marker, at + 1)) {
    // Cuts out the text from the end of the marker to the end of the line: "# handle 7" yields
    // "7". The listing is a snapshot, so deleting rules does not disturb the search.
    const std::string handle =
        listing.substr(at + marker.size(), listing.find('\n', at) - at - marker.size());
    Run({kNft, "delete rule inet tovcut output handle " + handle});
  }
}

}  // namespace tovtest
