/*
 * Keeps two maps under one mutex: from a socket to its local endpoint, and from that endpoint to
 * the host the client asked for. Add fills both, Remove clears both, and RequestedHost looks in
 * the second alone.
 */
#include "relay/forwarded_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <utility>

namespace forwarded_connections {
namespace {

using Endpoint = std::pair<std::string, int>;

struct Registry {
  std::mutex mutex;
  // Lets Remove find the key in hostOfEndpoint from the descriptor alone.
  std::map<int, Endpoint> endpointOfSocket;
  std::map<Endpoint, std::string> hostOfEndpoint;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

std::optional<Endpoint> LocalEnd(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    // The port is turned to host byte order, the form that RequestedHost's callers pass.
    return Endpoint{text, ntohs(v4->sin_port)};
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return Endpoint{text, ntohs(v6->sin6_port)};
  }
  return std::nullopt;
}

}  // namespace

void Add(int fd, const std::string& requestedHost) {
  const std::optional<Endpoint> end = LocalEnd(fd);
  // A socket with no readable IPv4 or IPv6 local end is left out; Remove then finds nothing and
  // returns.
  if (!end) return;
  Registry& registry = TheRegistry();
  const std::lock_guard lock(registry.mutex);
  registry.endpointOfSocket[fd] = *end;
  registry.hostOfEndpoint[*end] = requestedHost;
}

void Remove(int fd) {
  Registry& registry = TheRegistry();
  const std::lock_guard lock(registry.mutex);
  const auto found = registry.endpointOfSocket.find(fd);
  if (found == registry.endpointOfSocket.end()) return;
  // This erase comes first because the next one destroys the endpoint it uses as its key.
  registry.hostOfEndpoint.erase(found->second);
  registry.endpointOfSocket.erase(found);
}

std::optional<std::string> RequestedHost(const std::string& address, int port) {
  Registry& registry = TheRegistry();
  const std::lock_guard lock(registry.mutex);
  // Addresses are compared as text, so the caller's must be spelled as inet_ntop writes it.
  const auto found = registry.hostOfEndpoint.find({address, port});
  if (found == registry.hostOfEndpoint.end()) return std::nullopt;
  return found->second;
}

}  // namespace forwarded_connections
