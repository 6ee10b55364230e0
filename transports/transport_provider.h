#pragma once
// The transports as the connection manager sees them: the transport of a run,
// the catalogue that makes transports and connects them, and the ways a
// connection attempt ends. The transports implement these interfaces; the
// manager above them is handed the implementations at start-up, so tests can
// script every one.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "threads/stop_signal.h"
#include "common/server_entry.h"
#include "servers/session_info.h"

class ILocalProxyStatsCollector;
class IReconnectStateReceiver;
class IUpgradePaver;

// The ways a connection attempt ends without a stop being signalled. The
// transport connection throws them (it names them TransportConnection::TryNextServer
// and so on); the server loop catches them.
struct TransportConnectionOutcome {
  struct TryNextServer : std::exception {};
  struct PermanentFailure : std::exception {};
  struct NoServers : std::exception {};
};

// The transport of one run, as the server loop and the requests to the
// session's server see it. May be called from any thread.
class IRunTransport {
 public:
  virtual ~IRunTransport() = default;
  // "CoreTransport" or "VPN".
  virtual std::wstring ProtocolName() const = 0;
  // The name shown to the user, for example "Tovrane Tunnel".
  virtual std::wstring DisplayName() const = 0;
  virtual bool HasUsableServer() = 0;
  // The protocol name the server's web API is told.
  virtual std::wstring RelayProtocolName() const = 0;
  // The server's id of the session; empty when there is none.
  virtual std::wstring SessionId(const SessionInfo& sessionInfo) const = 0;
  // True when the client itself, not a helper program, makes the session's web
  // requests ("connected", "status").
  virtual bool ClientRunsSessionProtocol() const = 0;
  // True while the transport carries the run's connection; a request to the
  // session's server then goes through it.
  virtual bool IsConnected() const = 0;
  // True when requests to the connected server travel beside the tunnel,
  // straight to the server's web server.
  virtual bool ServerRequestsBypassTunnel() const = 0;
};

// A connection that Establish brought up.
class IEstablishedConnection {
 public:
  virtual ~IEstablishedConnection() = default;
  // The session as the transport left it (ports, home pages, handshake values).
  virtual SessionInfo UpdatedSessionInfo() = 0;
  // Waits until the connection ends, then tears it down. Called on the server-loop
  // thread; returns once a stop was signalled or the transport ended by itself.
  virtual void AwaitEnd() = 0;
};

// The transport catalogue and the connection attempt.
class ITransportProvider {
 public:
  virtual ~ITransportProvider() = default;
  // A new transport for the protocol name (exact match), or nullptr.
  virtual std::unique_ptr<IRunTransport> Create(const std::wstring& protocolName) = 0;
  // One connection attempt with the system proxy settings applied. Throws one of
  // TransportConnectionOutcome's types, a StopSignal::StopException,
  // IWorkerThread::Error or IWorkerThread::Abort when it does not connect.
  // Called on the server-loop thread.
  virtual std::unique_ptr<IEstablishedConnection> Establish(IRunTransport& transport,
                                                            const StopCondition& stopCondition,
                                                            IReconnectStateReceiver& reconnectStateReceiver,
                                                            IUpgradePaver& upgradePaver,
                                                            ILocalProxyStatsCollector& statsCollector) = 0;
  // Adds newly learned servers (hex server entry lines) to every transport's list.
  virtual void AddDiscoveredServers(const std::vector<std::string>& encodedServerEntries,
                                    const std::optional<ServerEntry>& ownServerEntry) = 0;
};
