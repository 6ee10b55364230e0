#pragma once
// The making of the tunnel's SSH session, on a thread of its own since its steps
// (the TCP connect, the upstream proxy's answer, the key exchange, the login)
// may each wait for seconds: the servers are tried in turn, a session whose
// host key differs from the pin is refused before any login, and the finished
// session is handed over, together with the entry of its server.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/server_entry.h"
#include "helpers/tunnel-core/ssh_tunnel.h"

struct ssh_session_struct;

namespace tunnelcore {

class NoticeWriter;

// A session that is owned: freed (and its socket closed) with the holder.
using SessionHolder = std::unique_ptr<ssh_session_struct, void (*)(ssh_session_struct*)>;

class SessionMaker {
 public:
  // Both called on the maker's thread. `made` receives a connected, logged-in,
  // non-blocking session; `gaveUp` the reason when the establish time-out passed.
  using Made = std::function<void(SessionHolder session, const ServerEntry& server)>;
  using GaveUp = std::function<void(const std::string& reason)>;

  SessionMaker(const SshTunnelSettings& settings, NoticeWriter& notices, Made made, GaveUp gaveUp);
  SessionMaker(const SessionMaker&) = delete;
  SessionMaker& operator=(const SessionMaker&) = delete;
  // Stops and waits for the thread.
  ~SessionMaker();

  // Starts the thread, on the owner's thread.
  void Start();
  // Asks for a session: the first, or one to replace a lost one. Any thread.
  void RequestSession();
  // Adds servers to try after the others, from the next making on. Any thread.
  void AddServers(std::vector<ServerEntry> servers);
  // Ends the making (a session half made is dropped) and the thread. Any thread.
  void Stop();
  // Waits up to the time for the thread to end; true when it has. Owner's thread.
  bool Join(std::chrono::milliseconds time);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tunnelcore
