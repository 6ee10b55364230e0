#pragma once
// The tunnel: one SSH session to a server of the list, and a direct-tcpip
// channel over it for every proxied connection. It makes the session (through
// the upstream proxy when one is set), keeps it, and makes a new one when it is
// lost, trying the servers in order.
//
// Design: libssh may not be used on one session from two threads, and every
// hand-over between threads costs a wake-up on each step of a short request, so
// the session is served on the Asio thread itself: its socket is watched by the
// io_context's reactor, and each turn lets libssh read what has arrived (up to a
// bound, so that local clients are served between turns), then services every
// channel without blocking. What a channel receives is bounded by a read-ahead
// of bytes the proxy side has not taken yet plus the channel's SSH window, which
// stays shut while the read-ahead is full; writes are bounded by the server's
// window. So a slow client stalls only its own channel, and the memory it holds
// stays within those bounds however slowly it reads. Only the making of a
// session, whose steps may wait for seconds, runs on a thread of its own; it
// hands the finished session to the Asio thread, which alone uses it from then on.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio.hpp>

#include "common/server_entry.h"
#include "helpers/tunnel-core/upstream_proxy.h"

namespace tunnelcore {

class NoticeWriter;

// Called on the io_context's thread, never from inside a call of the tunnel's
// own commands.
class ISshTunnelObserver {
 public:
  virtual ~ISshTunnelObserver() = default;

  // A session is up (generation counts the sessions of this run from 1).
  virtual void OnTunnelUp(uint64_t generation, const ServerEntry& server) = 0;
  // The session of that generation is lost; a new one is being made.
  virtual void OnTunnelDown(uint64_t generation) = 0;
  // No session could be made within the establish time-out; none will be.
  virtual void OnGaveUp(const std::string& reason) = 0;

  virtual void OnChannelOpened(uint64_t id) = 0;
  virtual void OnChannelFailed(uint64_t id, std::error_code error) = 0;
  virtual void OnChannelData(uint64_t id, std::string bytes) = 0;
  // That many bytes given to Write have gone into the channel.
  virtual void OnChannelWritten(uint64_t id, size_t bytes) = 0;
  // The far end has finished sending.
  virtual void OnChannelEof(uint64_t id) = 0;
  // The channel is gone: cleanly after its EOF (no error), or cut off.
  virtual void OnChannelClosed(uint64_t id, std::error_code error) = 0;
};

struct SshTunnelSettings {
  // In the order to try; every one usable (see server_choice.h).
  std::vector<ServerEntry> servers;
  std::optional<UpstreamProxy> upstreamProxy;
  // For one server, from the TCP connect to the end of the login; 0: none.
  std::chrono::seconds connectTimeout{20};
  // For each making of a session, over all servers; 0: keep trying.
  std::chrono::seconds establishTimeout{0};
  // For a channel to open, a wait for the session included; 0: none.
  std::chrono::seconds dialTimeout{30};
  // Where the last good server is remembered; empty: nowhere.
  std::string dataStoreDirectory;
};

// Used on the io_context's thread, except where a method says otherwise.
class SshTunnel {
 public:
  SshTunnel(asio::io_context& io, SshTunnelSettings settings, ISshTunnelObserver& observer,
            NoticeWriter& notices);
  SshTunnel(const SshTunnel&) = delete;
  SshTunnel& operator=(const SshTunnel&) = delete;
  // Stops, and waits for the thread that makes sessions.
  ~SshTunnel();

  // Starts making the first session.
  void Start();
  // Closes the session and stops making new ones; no event follows.
  void Stop();
  // On the owner's thread once the io_context has stopped: waits up to the time
  // for the thread that makes sessions to end; true when it has.
  bool Join(std::chrono::milliseconds time);

  // Servers learnt during the run, tried after the others by the sessions made
  // from now on.
  void AddServers(std::vector<ServerEntry> servers);

  // The commands. Ids are chosen by the caller, never reused; a command takes
  // effect on the next turn, so it may be given from inside an observer call.
  // Opens a channel to the host and port (the far end resolves names).
  void Open(uint64_t id, std::string host, uint16_t port);
  void Write(uint64_t id, std::string bytes);
  // The proxy side has taken that many bytes of OnChannelData.
  void Consumed(uint64_t id, size_t bytes);
  // Sends EOF once the bytes written so far have gone.
  void ShutdownWrite(uint64_t id);
  // Drops the channel; no event for it follows.
  void Close(uint64_t id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tunnelcore
