#pragma once
// Tests that change what the whole machine would see run in namespaces of their
// own, made by running the test case again under unshare (root only; skipped,
// saying why, otherwise):
// - a network namespace: only a loopback device, on which nftables rules may drop
//   traffic without touching the machine's own network;
// - a mount namespace: file systems mounted there (a small tmpfs playing a full
//   or read-only disk) vanish with the test's process.
//
//   TEST(NetworkTest, Something) {
//     if (!tovtest::InPrivateNetwork()) return;
//     ... the test, now in its own namespace ...
//   }
//
// The first call runs the same test case again in a child process in a new
// network namespace and reports the child's result as its own (skipped, saying
// why, without root or the tools); it returns false there. In the child it
// brings the loopback device up and returns true.

#include <string>

namespace tovtest {

bool InPrivateNetwork();
bool InPrivateMounts();

// Mounts a fresh tmpfs of the size at the folder (made if missing), as root in
// a private mount namespace; `readOnly` remounts the one at the folder so.
void MountTmpfs(const std::string& folder, const std::string& size);
void RemountReadOnly(const std::string& folder, bool readOnly);

// Drops every TCP packet to or from the port on loopback (as a cut cable would:
// no reset, no answer) until RestoreTcpPort. Only in a private network.
void DropTcpPort(int port);
void RestoreTcpPort(int port);

}  // namespace tovtest
