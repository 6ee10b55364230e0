#pragma once
// Tests that cut the network run in a network namespace of their own: only a
// loopback device, on which nftables rules may drop traffic without touching the
// machine's own network. Making one needs root and the unshare and nft tools.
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

// Drops every TCP packet to or from the port on loopback (as a cut cable would:
// no reset, no answer) until RestoreTcpPort. Only in a private network.
void DropTcpPort(int port);
void RestoreTcpPort(int port);

}  // namespace tovtest
