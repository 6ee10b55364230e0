#pragma once
// The check after each connection that offers local SOCKS and HTTP proxies: a
// request to the session's own web server through each proxy must arrive there
// through the tunnel (the server's "/whoami" says whether it came through one of
// its own forwards), and the SOCKS request names its destination by host name
// ("localhost", which only the server's side resolves to the server), so that
// the name is looked up at the tunnel's far end and not on this computer.

#include <optional>
#include <string>

#include "net/https_request.h"
#include "servers/session_info.h"
#include "threads/stop_signal.h"

// What the server said of one request through a proxy.
struct LeakCheckSighting {
  std::wstring address;  // the request's source address, as the server saw it
  bool tunneled = false;
  std::wstring requestedHost;  // the host name the tunnel was asked to reach
};

// The server's "/whoami" answer; nullopt when it is no usable answer (not a JSON
// object, no "tunneled" truth value, texts that are not UTF-8 text).
std::optional<LeakCheckSighting> ReadLeakCheckAnswer(const std::string& body);

// The verdict as one log line: that both proxies send through the tunnel, or a
// warning that names what leaked. Nullopt when the check cannot apply: no SOCKS
// or HTTP proxy (the VPN transport), no web server in the session, or no answer
// through either proxy (a server that does not know "/whoami").
// `requestQuery` is the query of the session's server requests (its secret
// included). The requests are made on the calling thread; a stop of the
// condition ends them within about 100 ms. `environment` gives the time-outs;
// its proxies are replaced by the session's.
std::optional<std::wstring> CheckProxiesForLeaks(const SessionInfo& session, const std::wstring& requestQuery,
                                                 const StopCondition& stopCondition,
                                                 HTTPSRequestEnvironment environment = {});
