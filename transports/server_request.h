#pragma once
// The requests to the web server of the session's server (the handshake, the
// "connected" request, the status reports) and the choice of their route: through
// the tunnel that is up, straight to the server, or, when nothing is connected,
// through a temporary connection made for the one request over each suitable
// transport in turn. The server's own certificate is always pinned and the URL
// proxy is never used.
//
// The program gives the transports and the connection manager the two function
// forms below; both call MakeRequest.

#include <cstddef>
#include <optional>
#include <string>

#include "core/connection_seams.h"
#include "threads/stop_signal.h"
#include "net/https_request.h"
#include "servers/session_info.h"
#include "transports/transport.h"
#include "transports/transport_catalog.h"
#include "transports/transport_connection.h"

struct ServerRequestServices {
  // The proxy lookups of the system proxy settings: the ones the client applied
  // for requests through a tunnel, the user's own for direct ones.
  static HTTPSRequestEnvironment SystemProxyEnvironment();

  HTTPSRequestEnvironment https = SystemProxyEnvironment();
  // The transports that temporary connections are made over; none means no
  // temporary connection is tried. Not owned; outlives every request.
  const TransportCatalog* catalog = nullptr;
  // What a temporary connection applies its system proxy settings through.
  TransportConnectionServices connection;
};

class ServerRequest {
 public:
  explicit ServerRequest(ServerRequestServices services);
  ServerRequest(const ServerRequest&) = delete;
  ServerRequest& operator=(const ServerRequest&) = delete;

  // One request for the path to the session's server; true when a complete
  // answer with status 200 arrived (then in response, which is emptied first).
  // The only exceptions that leave it are the stop exceptions of the condition,
  // also one signalled before anything is sent. currentTransport is the run's
  // transport or none. Runs on the caller's thread; while a temporary connection
  // lasts, the system proxy settings point at it.
  bool MakeRequest(ITransport* currentTransport, ServerRequestRoute route,
                   const SessionInfo& sessionInfo, const std::wstring& requestPath,
                   std::string& response, const StopCondition& stopCondition,
                   const std::optional<std::wstring>& additionalHeaders = std::nullopt,
                   const void* additionalData = nullptr, size_t additionalDataLength = 0) const;

  // The forms the transports' handshakes and the connection manager take. Both
  // refer to this object, which must outlive them.
  ServerRequestFunction ForTransports() const;
  ServerRequestCall ForConnectionManager() const;

 private:
  struct Call;

  bool Attempt(const Call& call, int port, bool useLocalProxy) const;
  bool TryTemporaryConnections(const Call& call) const;
  bool TryTemporaryConnection(ITransport& transport, const Call& call) const;

  const ServerRequestServices services_;
};
