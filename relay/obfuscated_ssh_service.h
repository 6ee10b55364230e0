#pragma once
// The relay's obfuscated SSH endpoint: the server's end of the obfuscation
// layer (helpers/tunnel-core/obfuscation_layer.h) in front of the relay's own
// SSH endpoint. A client that holds the keyword is handed to the SSH service
// over a socketpair, with no second connection, its bytes decrypted and the
// answers encrypted on the way; anything else (a wrong keyword, a
// probe of random bytes, a replayed first flight, too few bytes) gets what a
// silent port gives: its bytes are read and dropped, and the connection is
// closed after a random delay, with not one byte sent.
//
// One thread accepts connections; each connection has a thread of its own.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay_config.h"
#include "relay/ssh_service.h"

class ObfuscatedSshService {
 public:
  // Recognised clients are served by ssh. Nothing is owned; ssh and the
  // configuration outlive the service.
  ObfuscatedSshService(const std::string& listenAddress, SshService& ssh,
                       const RelayObfuscatedSshConfig& config);
  ObfuscatedSshService(const ObfuscatedSshService&) = delete;
  ObfuscatedSshService& operator=(const ObfuscatedSshService&) = delete;
  // Stops as Stop does.
  ~ObfuscatedSshService();

  // Listens and starts accepting; the port listened on. Throws
  // std::runtime_error when it cannot. Called once.
  int Start();
  // Ends every connection and waits for the threads. Any thread but the service's.
  void Stop();

 private:
  struct Connection;
  void Accept();
  void Serve(int fd);
  bool FirstSighting(const std::string& seed);
  void ReapEnded();

  const std::string listenAddress_;
  SshService& ssh_;
  const RelayObfuscatedSshConfig& config_;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
  // The seeds of recent first flights, oldest first, so that a flight
  // recorded on the wire and sent again is not recognised.
  std::set<std::string> seeds_;
  std::deque<std::string> seedOrder_;
};
