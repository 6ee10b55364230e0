#pragma once
// What the connection manager needs from the subsystems above and beside it. The
// transports, the page and the downloads are handed in at start-up through these
// interfaces, so that core/ links none of them and tests can script every one.
// A piece that is not built yet is simply not handed in; the manager then logs
// and does without it.

#include <cstddef>
#include <functional>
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

// The transport of one run, as the server loop sees it.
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
};

// The routes a request to the session's server may take.
enum class ServerRequestRoute : int { AnyRoute = 0, DirectOnly = 1, TunnelOnly = 2 };

// One request to the web server of the session's server: the run's transport (or
// none), the route, the session, the path, the response (filled), the stop
// condition, extra header lines or none, the body or none and its length. True
// when a complete answer with status 200 arrived; a stop exception may leave it.
using ServerRequestCall = std::function<bool(
    IRunTransport* currentTransport, ServerRequestRoute route, const SessionInfo& sessionInfo,
    const std::wstring& requestPath, std::string& response, const StopCondition& stopCondition,
    const std::optional<std::wstring>& additionalHeaders, const void* additionalData,
    size_t additionalDataLength)>;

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
  virtual std::unique_ptr<IEstablishedConnection> Establish(
      IRunTransport& transport, const StopCondition& stopCondition,
      IReconnectStateReceiver& reconnectStateReceiver, IUpgradePaver& upgradePaver,
      ILocalProxyStatsCollector& statsCollector) = 0;
  // Adds newly learned servers (hex server entry lines) to every transport's list.
  virtual void AddDiscoveredServers(const std::vector<std::string>& encodedServerEntries,
                                    const std::optional<ServerEntry>& ownServerEntry) = 0;
};

// The four state reports of the page and the tray. Called on whichever thread
// changes the state; implementations post to the UI thread.
class IStateNotifier {
 public:
  virtual ~IStateNotifier() = default;
  virtual void SetStateStarting(const std::wstring& transportProtocolName) = 0;
  virtual void SetStateConnected(const std::wstring& transportProtocolName, int socksPort,
                                 int httpPort) = 0;
  virtual void SetStateStopping() = 0;
  virtual void SetStateStopped() = 0;
};
