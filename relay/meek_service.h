#pragma once
// The relay's HTTP-carried tunnel endpoint (the wire format is in
// common/meek_wire.h): a web server on one port that speaks plain HTTP or, when
// a connection opens with a TLS handshake, HTTPS with the web API's
// certificate. A POST whose cookie opens with the relay's cookie key belongs to
// a session; each session has a connection of its own to the relay's SSH
// endpoint, and every request's body is written to it, every response carries
// what it sent back since. Anything else (another method, no cookie, a cookie
// that does not open, a session that has ended) gets the same plain "404 Not
// Found" page that any web server gives for a path it does not have. A
// session starts only from a cookie made within the last minutes and never
// twice, so a cookie played back by a prober finds nothing.
//
// One thread accepts connections and times idle sessions out; each connection
// has a thread of its own. A session serves one request at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/meek_wire.h"
#include "relay/relay_config.h"

typedef struct ssl_ctx_st SSL_CTX;

class MeekService {
 public:
  // Nothing is owned; the configurations outlive the service. `sshPort` is the
  // port of the relay's own SSH endpoint on the listen address.
  MeekService(const RelayConfig& relay, const RelayMeekConfig& config, int sshPort);
  MeekService(const MeekService&) = delete;
  MeekService& operator=(const MeekService&) = delete;
  // Stops as Stop does.
  ~MeekService();

  // Loads the keys and the certificate, listens and starts accepting; the port
  // listened on. Throws std::runtime_error when it cannot. Called once.
  int Start();
  // Refuses new connections, ends every connection and session and waits for
  // the threads. Any thread but the service's own.
  void Stop();

 private:
  struct Session;
  struct Connection;

  void Accept();
  void Serve(Connection& connection);
  // The response to one request, head and body.
  std::string Answer(const std::string& method, const std::string& cookieHeader, std::string body,
                     bool close);
  std::shared_ptr<Session> SessionFor(const std::string& cookieValue);
  std::optional<std::string> Exchange(Session& session, std::string upstream);
  void ReapEnded();
  void ExpireIdleSessions();

  const RelayConfig& relay_;
  const RelayMeekConfig& config_;
  const int sshPort_;
  meek::CookieKeyPair keys_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  // Connections and their threads; the mutex also guards each connection's
  // socket until it lets go of it, so Stop can shut sockets down safely.
  std::mutex connectionsMutex_;
  std::vector<std::unique_ptr<Connection>> connections_;

  std::mutex sessionsMutex_;
  // By session id.
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  // The ids of sessions that have ended, until their cookies are too old to
  // start one anyway.
  std::map<std::string, std::chrono::system_clock::time_point> endedIds_;
};
