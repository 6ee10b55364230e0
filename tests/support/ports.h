#pragma once
// TCP ports on loopback for tests.

#include <chrono>

namespace tovtest {

// A port on 127.0.0.1 on which nothing listens right now (as far as anyone can
// tell: another process may take it later).
int FreePort();

// Waits until a TCP connection to 127.0.0.1:port succeeds; false when the time
// runs out first.
bool WaitUntilListening(int port, std::chrono::milliseconds time);

}  // namespace tovtest
