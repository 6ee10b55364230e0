#pragma once
// Who is at the other end of a loopback TCP connection: the user that owns the
// client's socket, as the kernel records it. A port on 127.0.0.1 can be reached
// by every user of the machine, so the proxy ports ask this of each client.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace proxyengine {

// Keeps its channel to the kernel open from one question to the next, which
// halves what each costs. Used by one thread at a time.
class PeerOwnerLookup {
 public:
  PeerOwnerLookup() = default;
  PeerOwnerLookup(const PeerOwnerLookup&) = delete;
  PeerOwnerLookup& operator=(const PeerOwnerLookup&) = delete;
  ~PeerOwnerLookup();

  // The owner of the socket at the far end of `connectedSocket`, a TCP
  // connection between two loopback addresses of this machine. nullopt when it
  // cannot be told: the far end is not a socket held open by a process any more
  // (it was closed after connecting), the connection is not a local one, or the
  // system gives no answer. Does not wait: the system answers within the call.
  std::optional<uid_t> OwnerOfPeer(int connectedSocket);

 private:
  void Reset();

  int channel_ = -1;
  uint32_t sequence_ = 0;
};

// True when this system tells the owners of loopback connections: asks about a
// connection of this process to itself. Without that answer every client of a
// port that checks its peers is refused, so a helper says so at start.
bool PeerOwnersCanBeTold();

}  // namespace proxyengine
