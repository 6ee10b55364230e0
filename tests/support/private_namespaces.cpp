/*
 * Runs a test case again under unshare and provides the helpers that act inside the resulting
 * namespace. An environment marker tells the two runs apart: without it a call starts the rerun
 * and returns false, with it the call returns true once the namespace is ready. The nftables
 * helpers rely on the table and chain that InPrivateNetwork adds, so it has to come first.
 */
#include "tests/support/private_namespaces.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <filesystem>

#include "tests/support/case_rerun.h"
#include "tests/support/child_process.h"

namespace tovtest {
namespace {

constexpr const char* kNetworkMarker = "TOV_IN_PRIVATE_NETWORK";
constexpr const char* kMountsMarker = "TOV_IN_PRIVATE_MOUNTS";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kNft = "/usr/sbin/nft";
constexpr const char* kIp = "/usr/sbin/ip";

// A failed ASSERT_EQ leaves only this function, so the caller carries on with its next command.
// That is why InPrivateNetwork asks HasFatalFailure at the end.
void Run(const std::vector<std::string>& command) {
  int exitCode = -1;
  const std::string output = RunToCompletion(command, &exitCode);
  ASSERT_EQ(exitCode, 0) << command[0] << ": " << output;
}

std::string RuleName(int port) { return "port" + std::to_string(port); }

void RunAgainUnshared(const std::vector<const char*>& tools, const char* option, const char* marker) {
  if (geteuid() != 0)
    GTEST_SKIP() << "this test needs root (it makes namespaces of its own: " << option << ")";
  for (const char* tool : tools) {
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  RunCaseAgainUnder({kUnshare, option, "--"}, marker);
}

}  // namespace

bool InPrivateNetwork() {
  if (std::getenv(kNetworkMarker) != nullptr) {
    Run({kIp, "link", "set", "lo", "up"});
    Run({kNft, "add table inet tovcut"});
    // On loopback the packets of both the client and the server leave through the output hook, so
    // one chain catches both directions.
    Run({kNft, "add chain inet tovcut output { type filter hook output priority 0 ; }"});
    return !::testing::Test::HasFatalFailure();
  }
  RunAgainUnshared({kUnshare, kNft, kIp}, "--net", kNetworkMarker);
  return false;
}

bool InPrivateMounts() {
  if (std::getenv(kMountsMarker) != nullptr) return true;
  RunAgainUnshared({kUnshare}, "--mount", kMountsMarker);
  return false;
}

void MountTmpfs(const std::string& folder, const std::string& size) {
  // Without this check, a call outside the rerun would mount over a folder of the machine itself.
  ASSERT_NE(std::getenv(kMountsMarker), nullptr) << "only in a private mount namespace";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()), 0)
      << folder << ": " << std::strerror(errno);
}

void RemountReadOnly(const std::string& folder, bool readOnly) {
  ASSERT_NE(std::getenv(kMountsMarker), nullptr) << "only in a private mount namespace";
  // MS_REMOUNT changes the flags of the existing mount, so its files stay. Turning it read-only
  // fails with EBUSY while a file there is open for writing.
  const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
  ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", flags, nullptr), 0)
      << folder << ": " << std::strerror(errno);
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
  // The -a listing ends a rule with its handle. The closing quote in the marker keeps port 80 from
  // matching "port8080". The loop goes on after the first hit because DropTcpPort adds two rules
  // under one name.
  for (size_t at = listing.find(marker); at != std::string::npos; at = listing.find(marker, at + 1)) {
    const std::string handle =
        listing.substr(at + marker.size(), listing.find('\n', at) - at - marker.size());
    Run({kNft, "delete rule inet tovcut output handle " + handle});
  }
}

}  // namespace tovtest
