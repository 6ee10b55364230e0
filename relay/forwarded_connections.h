#pragma once
// The connections that the relay's SSH endpoint opened on its clients' behalf,
// known by their local end. A request that reaches the web API from one of
// them came through a tunnel; any other came straight from its sender. The web
// API's "/whoami" tells the client which, so it can check that its proxies do
// not leak.
//
// One registry per process (the SSH sessions and the web API run on threads of
// their own); every operation may be called from any thread.

#include <optional>
#include <string>

namespace forwarded_connections {

// Records the connected socket `fd`, made for a forward the client asked for to
// `requestedHost` (a name or an address, as the client sent it).
void Add(int fd, const std::string& requestedHost);
// Forgets `fd`; called before it is closed.
void Remove(int fd);
// The host that the forward whose local end is address:port was asked for, or
// nullopt when that end is not one of the relay's forwards.
std::optional<std::string> RequestedHost(const std::string& address, int port);

}  // namespace forwarded_connections
