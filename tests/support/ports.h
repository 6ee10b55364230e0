#pragma once
// TCP ports on loopback for tests.

#include <chrono>

namespace tovtest {

// A port on 127.0.0.1 on which nothing listens right now (as far as anyone can
// tell: another process may take it later).
int FreePort();

// A port on 127.0.0.1 that another program holds: a socket listens on it, and
// accepts nothing, for the life of the object.
class TakenPort {
 public:
  TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  ~TakenPort();

  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The same socket as a client meets it: a black-holed server, whose
// connections the kernel completes and nobody ever answers.
using BlackHoleListener = TakenPort;

// Waits until a TCP connection to 127.0.0.1:port succeeds; false when the time
// runs out first.
bool WaitUntilListening(int port, std::chrono::milliseconds time);

}  // namespace tovtest
