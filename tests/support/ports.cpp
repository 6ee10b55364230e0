/*
 * Hands out loopback TCP ports in a known state by binding to port 0, letting the kernel choose,
 * and reading the number back with getsockname. FreePort then closes its socket, while TakenPort
 * keeps listening until it is destroyed. WaitUntilListening works from the other side and tries to
 * connect until a connection succeeds or the time runs out.
 */
#include "tests/support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/wait_for.h"

namespace tovtest {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof(address);
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) close(fd);
  if (!bound) throw std::runtime_error("FreePort: cannot bind a loopback socket");
  return ntohs(address.sin_port);
}

TakenPort::TakenPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof(address);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // A constructor that throws gets no destructor call, so the descriptor has to be closed here.
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("TakenPort: cannot listen on a loopback socket");
  }
  port_ = ntohs(address.sin_port);
}

TakenPort::~TakenPort() { close(fd_); }

bool WaitUntilListening(int port, std::chrono::milliseconds time) {
  return WaitFor(
      [port] {
        // Each try takes a new socket, because the state of a socket after a failed connect is
        // unspecified.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(port);
        const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        return connected;
      },
      time, std::chrono::milliseconds(20));
}

}  // namespace tovtest
