/*
 * Repeats the steps of listening, from address lookup to listen, and turns the first one that
 * fails into text. The trial socket is closed again at once.
 */
#include "relay/listen_failure.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string ListenFailureReason(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int error = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found)) {
    return gai_strerror(error);
  }
  std::string reason = "no address to listen on";
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const int fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    const int on = 1;
    const bool listening = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
                           bind(fd, entry->ai_addr, entry->ai_addrlen) == 0 && listen(fd, 1) == 0;
    // errno is read before close, which may overwrite it.
    reason = listening ? "the service could not use it" : std::strerror(errno);
    if (fd >= 0) close(fd);
    // The loop goes on while addresses work, so a later one that fails still gives its reason.
    if (!listening) break;
  }
  freeaddrinfo(found);
  return reason;
}
