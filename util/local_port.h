#pragma once
// Waiting for a local port to accept connections, and finding a free one.
//
// Free functions that may be called from any thread. Both block, so callers run
// them on worker threads.

#include "platform/process.h"
#include "threads/stop_signal.h"

// Results of WaitForConnectability besides 0 (connected).
inline constexpr int kConnectWatchedProcessEnded = 591;
inline constexpr int kConnectStopped = 995;
inline constexpr int kConnectTimedOut = 258;
inline constexpr int kConnectInvalidPort = 1796;

// Tries to connect to 127.0.0.1 on the port, once every 100 ms, until it works (0),
// the watched child ends (591), the stop condition reports a stop (995) or the
// time-out passes (258). Port 0 (or one outside 1 to 65535) gives 1796 at once.
int WaitForConnectability(int port, int timeoutMs, platform::Process* watchedProcess,
                          StopCondition stopCondition);

// From port up to port + range, finds the first port on which nothing accepts a
// connection within 100 ms and leaves it in port; false when every one is taken.
bool TestForOpenPort(int& port, int range, StopCondition stopCondition);
