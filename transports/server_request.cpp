/*
 * Finds a way to deliver one HTTPS request to the session's server and returns the body of the
 * first attempt that succeeds. MakeRequest gathers the inputs into a Call, and TryRoutes picks the
 * path: the connected tunnel alone, or else the direct ports followed by temporary connections.
 * Whatever the path, Attempt makes the actual request. The object holds nothing but constant
 * services, so everything that belongs to one request lives in its MakeRequest call.
 */
#include "transports/server_request.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "diagnostics/log.h"
#include "proxy/system_proxy_settings.h"
#include "encoding/encoding.h"

namespace {

constexpr const wchar_t* kContext = L"ServerRequest::MakeRequest";
// The capability of servers whose web server may be reached from outside a tunnel.
constexpr const char* kHandshakeCapability = "handshake";
constexpr int kStandardHttpsPort = 443;

}  // namespace

// The parts of one MakeRequest that every attempt repeats.
struct ServerRequest::Call {
  // References only: a Call must not outlive the MakeRequest frame whose locals it names. The
  // attempts write their result through response.
  const ServerRequestParameters& request;
  const ServerEntry& entry;
  const std::wstring& address;
  std::string& response;
};

HTTPSRequestEnvironment ServerRequestServices::SystemProxyEnvironment() {
  HTTPSRequestEnvironment environment;
  environment.tovraneDefaultHttpsProxy = &GetTovraneDefaultHttpsProxy;
  environment.nativeDefaultHttpsProxy = &GetNativeDefaultHttpsProxy;
  return environment;
}

ServerRequest::ServerRequest(ServerRequestServices services) : services_(std::move(services)) {}

std::optional<std::string> ServerRequest::MakeRequest(const ServerRequestParameters& request) {
  const StopCondition& stopCondition = request.stopCondition;
  // Passing true makes a reason that is already signalled throw, so a stopped caller gets the stop
  // exception even when the session has no server.
  if (stopCondition.signal != nullptr) stopCondition.signal->CheckSignal(stopCondition.reasons, true);
  // A session without a server, or whose address is no text, has nowhere to go.
  if (!request.sessionInfo.HasServerEntry()) return std::nullopt;
  const ServerEntry entry = request.sessionInfo.GetServerEntry();
  std::wstring address;
  try {
    address = UTF8ToWString(entry.ipAddress);
  } catch (const std::range_error&) {
    return std::nullopt;
  }
  std::string response;
  // Whatever a failed attempt left in response is dropped here; the caller sees either a
  // successful body or none.
  if (!TryRoutes({request, entry, address, response})) return std::nullopt;
  return response;
}

bool ServerRequest::TryRoutes(const Call& call) const {
  const IRunTransport* currentTransport = call.request.currentTransport;
  const ServerRequestRoute route = call.request.route;
  const ServerEntry& entry = call.entry;
  if (currentTransport != nullptr && currentTransport->IsConnected()) {
    // Such a transport's requests reach the web server from outside the tunnel, which needs the
    // same capability as a direct request.
    if (currentTransport->ServerRequestsBypassTunnel() && !entry.HasCapability(kHandshakeCapability)) {
      PostLogMessage(LogSensitivity::Plain, true,
                     L"%s: insufficient capabilities for untunnelled web request", kContext);
      return false;
    }
    // A live tunnel is the sole route: if this attempt fails, neither the direct ports nor
    // temporary connections are tried.
    return Attempt(call, entry.webServerPort, true);
  }
  if (route == ServerRequestRoute::TunnelOnly) return false;

  if (entry.HasCapability(kHandshakeCapability)) {
    // 443, the port most likely to be let through, comes second even when it is
    // the web port.
    for (const int port : {entry.webServerPort, kStandardHttpsPort}) {
      // With web port 8080 the order is 8080, then 443; with web port 443 that port gets two
      // attempts.
      if (Attempt(call, port, false)) return true;
      PostLogMessage(LogSensitivity::Plain, true, L"%s: HTTPS:%d failed", kContext, port);
    }
  }
  if (route == ServerRequestRoute::DirectOnly) return false;
  return TryTemporaryConnections(call);
}

bool ServerRequest::Attempt(const Call& call, int port, bool useLocalProxy) const {
  const std::optional<std::string>& body = call.request.body;
  HTTPSRequest request(services_.https);
  // No body passes a null pointer and size 0; a body that is present but empty passes a non-null
  // pointer with size 0.
  return request.MakeRequest(call.address, port, call.entry.webServerCertificate, call.request.path,
                             call.response, call.request.stopCondition, useLocalProxy, false,
                             call.request.additionalHeaders, body ? body->data() : nullptr,
                             body ? body->size() : 0);
}

bool ServerRequest::TryTemporaryConnections(const Call& call) const {
  if (services_.catalog == nullptr) return false;
  // Made for this call and released when it ends.
  const std::vector<std::shared_ptr<ITransport>> transports =
      services_.catalog->TemporaryConnectionTransports(call.entry);
  for (const std::shared_ptr<ITransport>& transport : transports) {
    if (TryTemporaryConnection(*transport, call)) return true;
  }
  return false;
}

bool ServerRequest::TryTemporaryConnection(ITransport& transport, const Call& call) const {
  TransportConnection connection(services_.connection);
  try {
    // The entry makes this a one-off connection to that server; the null pointers leave out the
    // reconnect receiver, the upgrade receiver and the statistics collector.
    connection.Establish(call.request.stopCondition, transport, nullptr, nullptr, nullptr, &call.entry,
                         false);
    const bool succeeded = Attempt(call, call.entry.webServerPort, true);
    if (!succeeded) {
      PostLogMessage(LogSensitivity::Plain, true, L"%s: transport:%s failed", kContext,
                     transport.ProtocolName());
    }
    connection.TearDown();
    return succeeded;
  } catch (const StopSignal::StopException&) {
    // This handler must stay ahead of the catch-all, which would swallow the stop and let the loop
    // go on to the next transport.
    connection.TearDown();
    throw;
  } catch (...) {
    // A connection that does not come up is no reason to stop trying: the next
    // transport may get through.
    connection.TearDown();
    return false;
  }
}
