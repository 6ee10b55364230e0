#include "util/local_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "diagnostics/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kConnectSlice(100);

enum class ConnectOutcome { Connected, Refused };

// One non-blocking connect, given up to the slice; the rest of the slice is spent
// waiting for the watched child to end, so that a refused port is not hammered.
ConnectOutcome ConnectOnce(int port, Clock::time_point sliceEnd, platform::Process* watched) {
  platform::FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  auto untilSliceEnd = [sliceEnd] {
    auto left = std::chrono::duration_cast<milliseconds>(sliceEnd - Clock::now()).count();
    return static_cast<int>(std::max<milliseconds::rep>(0, left));
  };
  if (socket.IsValid()) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (result == 0) return ConnectOutcome::Connected;
    if (errno == EINPROGRESS) {
      pollfd entry{socket.Get(), POLLOUT, 0};
      // poll also wakes when the connect has failed, so SO_ERROR has to tell the two apart; 0
      // means connected.
      if (poll(&entry, 1, untilSliceEnd()) > 0) {
        int error = 0;
        socklen_t length = sizeof(error);
        if (getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
          return ConnectOutcome::Connected;
        }
      }
    }
  }
  const int exitDescriptor = watched != nullptr ? watched->ExitDescriptor() : -1;
  pollfd exitEntry{exitDescriptor, POLLIN, 0};
  // Without a descriptor poll gets no entries and simply sleeps out the slice. With one, the
  // child's end cuts the wait short, and the caller sees it at once.
  poll(&exitEntry, exitDescriptor >= 0 ? 1 : 0, untilSliceEnd());
  return ConnectOutcome::Refused;
}

}  // namespace

int WaitForConnectability(int port, int timeoutMs, platform::Process* watchedProcess,
                          StopCondition stopCondition) {
  if (port <= 0 || port > 65535) return kConnectInvalidPort;
  // A time-out of zero or less puts the deadline at the present, so the loop is skipped and the
  // result is kConnectTimedOut without an attempt.
  const auto deadline = Clock::now() + milliseconds(std::max(timeoutMs, 0));
  while (Clock::now() < deadline) {
    // The last slice is cut to the deadline: 250 ms gives slices of about 100, 100 and 50.
    const auto sliceEnd = std::min(Clock::now() + kConnectSlice, deadline);
    if (ConnectOnce(port, sliceEnd, watchedProcess) == ConnectOutcome::Connected) return 0;
    if (watchedProcess != nullptr && watchedProcess->HasExited()) return kConnectWatchedProcessEnded;
    if (stopCondition.signal != nullptr && stopCondition.signal->CheckSignal(stopCondition.reasons) != 0) {
      return kConnectStopped;
    }
  }
  return kConnectTimedOut;
}

bool TestForOpenPort(int& port, int range, StopCondition stopCondition) {
  // The sum is made in long long so that it cannot overflow. Port 8080 with range 2 tries 8080,
  // 8081 and 8082; if all are taken, port is left at 8083.
  const long long limit = static_cast<long long>(port) + range;
  do {
    if (port >= 1 && port <= 65535) {
      if (WaitForConnectability(port, static_cast<int>(kConnectSlice.count()), nullptr, stopCondition) != 0) {
        return true;
      }
      PostLogMessage(LogSensitivity::Plain, false, L"Localhost port %d is already in use.", port);
    }
    ++port;
  } while (port <= limit);
  return false;
}
