#pragma once
// The one way to make a request to the web server of the session's server (the
// handshake, the "connected" request, the status reports). The transports'
// handshakes and the connection manager call it; transports/server_request.h
// implements it.

#include <optional>
#include <string>

#include "threads/stop_signal.h"
#include "servers/session_info.h"

class IRunTransport;

// The routes a request to the session's server may take.
enum class ServerRequestRoute : int { AnyRoute = 0, DirectOnly = 1, TunnelOnly = 2 };

// Every member has an initialiser, so that designated initialisers may name only
// some of them without a warning.
struct ServerRequestParameters {
  // The run's transport, whose tunnel carries the request while it is connected;
  // none outside a run. Not owned.
  const IRunTransport* currentTransport = nullptr;
  ServerRequestRoute route = ServerRequestRoute::AnyRoute;
  SessionInfo sessionInfo{};
  // Starts with "/".
  std::wstring path{};
  StopCondition stopCondition{};
  // Extra header lines; none for none.
  std::optional<std::wstring> additionalHeaders{};
  // A body makes the request a POST; none makes it a GET.
  std::optional<std::string> body{};
};

class IServerRequester {
 public:
  virtual ~IServerRequester() = default;
  // The body of a complete answer with status 200, or none. The only exceptions
  // that leave it are the stop exceptions of the stop condition, also one
  // signalled before anything is sent. Runs on the caller's thread; may be called
  // from several threads at once.
  virtual std::optional<std::string> MakeRequest(const ServerRequestParameters& request) = 0;
};
