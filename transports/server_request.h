#pragma once
// The requests to the web server of the session's server (the handshake, the
// "connected" request, the status reports) and the choice of their route: through
// the tunnel that is up, straight to the server, or, when nothing is connected,
// through a temporary connection made for the one request over each suitable
// transport in turn. The server's own certificate is always pinned and the URL
// proxy is never used.

#include <optional>
#include <string>

#include "net/https_request.h"
#include "transports/server_requester.h"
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

// The transports' handshakes and the connection manager are given this object,
// which outlives them.
class ServerRequest : public IServerRequester {
 public:
  explicit ServerRequest(ServerRequestServices services);
  ServerRequest(const ServerRequest&) = delete;
  ServerRequest& operator=(const ServerRequest&) = delete;

  // While a temporary connection lasts, the system proxy settings point at it.
  std::optional<std::string> MakeRequest(const ServerRequestParameters& request) override;

 private:
  struct Call;

  bool TryRoutes(const Call& call) const;
  bool Attempt(const Call& call, int port, bool useLocalProxy) const;
  bool TryTemporaryConnections(const Call& call) const;
  bool TryTemporaryConnection(ITransport& transport, const Call& call) const;

  const ServerRequestServices services_;
};
