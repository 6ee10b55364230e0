#pragma once
// The relay's SSH endpoint, as a network server offers it to the tunnel-core
// program: its own host key, one login by password (from the configuration),
// and direct-tcpip channels, any number per session, to loopback destinations
// only (127.0.0.0/8, ::1 and the name "localhost"); every other destination is
// refused, unless the configuration lets it forward anywhere (the demo relay on
// the user's own machine), when names are looked up as well.
//
// One thread accepts connections; each session has a thread of its own that
// runs the session's event loop and pumps its channels.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay_config.h"

class SshService {
 public:
  // Nothing is owned; the configuration outlives the service.
  SshService(const std::string& listenAddress, const RelaySshConfig& config);
  SshService(const SshService&) = delete;
  SshService& operator=(const SshService&) = delete;
  // Stops as Stop does.
  ~SshService();

  // Loads the host key, listens and starts accepting; the port listened on.
  // Throws std::runtime_error when it cannot. Called once.
  int Start();
  // Refuses new connections, ends every session and waits for the threads. May
  // be called from any thread but the service's own.
  void Stop();
  // Serves a connected stream (a connection accepted on the SSH port, or a
  // front's end of a socketpair), taking ownership of fd; false, with fd
  // closed, once the service is stopping. Any thread, once started.
  bool Adopt(int fd);

  // Whether the destination of a direct-tcpip request may be reached: a
  // loopback address, written as an IPv4 or IPv6 address, or "localhost".
  static bool IsLoopbackDestination(const std::string& host);

 private:
  struct Session;
  void Accept();
  void Serve(Session& session);
  void ReapEnded();

  const std::string listenAddress_;
  const RelaySshConfig& config_;
  void* bind_ = nullptr;  // the libssh listener (ssh_bind), kept out of this header
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  // Sessions and their threads; the mutex also guards each session's socket
  // until the session lets go of it, so Stop can shut sockets down safely.
  std::mutex mutex_;
  std::vector<std::unique_ptr<Session>> sessions_;
};
