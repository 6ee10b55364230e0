/*
 * Tests waiting until a local port accepts connections, and searching for a port that is free.
 * Real loopback sockets stand for listening and taken ports, and a scripted child for the watched
 * process. Waits are judged by their result code and, where a wrong ending could look right, also
 * by the time they took.
 */
#include "util/local_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/ports.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tovtest::FreePort;

// A loopback listener on a port the system picks.
class Listener {
 public:
  // A failed bind or listen does not throw; callers must ask Bound().
  explicit Listener(int port = 0) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bound_ = bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
             listen(fd_.Get(), 16) == 0;
    socklen_t length = sizeof(address);
    // Reads the port back from the socket, because with port 0 the number is known only after the
    // bind.
    getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  bool Bound() const { return bound_; }
  int Port() const { return port_; }

 private:
  platform::FileDescriptor fd_;
  bool bound_ = false;
  int port_ = 0;
};

// Finds three ports in a row and returns listeners holding the first two, with base set to the
// first. After 50 failed attempts it returns an empty vector, which callers must check.
std::vector<std::unique_ptr<Listener>> TakeTwoOfThreePorts(int& base) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    base = FreePort();
    // base + 2 must still be a valid port, and 65533 + 2 is 65535.
    if (base <= 0 || base > 65533) continue;
    std::vector<std::unique_ptr<Listener>> taken;
    taken.push_back(std::make_unique<Listener>(base));
    taken.push_back(std::make_unique<Listener>(base + 1));
    // The third listener is a temporary that proves base + 2 can be bound and is gone by the
    // return, leaving that port free for the search.
    if (taken[0]->Bound() && taken[1]->Bound() && Listener(base + 2).Bound()) return taken;
  }
  return {};
}

TEST(WaitForConnectabilityTest, ResultsForEachWayTheWaitEnds) {
  Listener listening;
  ASSERT_TRUE(listening.Bound());
  StopSignal stopped;
  stopped.AddReasons(StopReason::UserDisconnect);
  StopSignal quiet;

  struct Case {
    const char* name;
    int port;
    int timeoutMs;
    StopCondition stop;
    int result;
  };
  // The stopped signal carries UserDisconnect (1). A holder that obeys Exit (2) gets 1 & 2 = 0, so
  // its wait runs on to the timeout.
  const Case cases[] = {
      {"port 0", 0, 20000, {}, kConnectInvalidPort},
      {"a port beyond the range", 70000, 20000, {}, kConnectInvalidPort},
      {"a listening port", listening.Port(), 20000, {}, 0},
      {"a stop that is obeyed", FreePort(), 20000, {&stopped, StopReason::UserDisconnect}, kConnectStopped},
      {"a stop that is not obeyed", FreePort(), 300, {&stopped, StopReason::Exit}, kConnectTimedOut},
      {"nothing listens", FreePort(), 300, {&quiet, StopReason::All}, kConnectTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    EXPECT_EQ(WaitForConnectability(c.port, c.timeoutMs, nullptr, c.stop), c.result);
    if (c.result == kConnectTimedOut) {
      // Shows that the wait really lasted, with 50 ms of slack below the 300 ms timeout.
      EXPECT_GE(Clock::now() - start, 250ms);
    }
  }
}

TEST(WaitForConnectabilityTest, AWatchedChildThatEndsEndsTheWaitSoon) {
  auto child = tovtest::ChildProcess::Scripted({"--sleep", "300", "--exit", "1"});
  const auto start = Clock::now();
  EXPECT_EQ(WaitForConnectability(FreePort(), 20000, &child.Process(), {}), kConnectWatchedProcessEnded);
  // Far below the 20 s timeout, so the wait cannot have ended by running out.
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(TestForOpenPortTest, SkipsTakenPortsWithinTheRange) {
  int base = 0;
  auto taken = TakeTwoOfThreePorts(base);
  ASSERT_EQ(taken.size(), 2u);
  struct Case {
    const char* name;
    int range;
    bool found;
    int port;
    int inUseLines;
  };
  const Case cases[] = {
      {"range 3 finds the third", 3, true, base + 2, 2},
      {"range 0 tests only the given port", 0, false, base + 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::LogLines log;
    // In and out: the search starts at base and leaves port where it stopped. With range 0 it
    // fails after one taken port, yet port has moved on to base + 1.
    int port = base;
    EXPECT_EQ(TestForOpenPort(port, c.range, {}), c.found);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(log.Count(L"Localhost port " + std::to_wstring(base) + L" is already in use."), 1);
    EXPECT_EQ(static_cast<int>(log.Lines().size()), c.inUseLines);
  }
}

}  // namespace
