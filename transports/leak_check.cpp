/*
 * Sends one request through each local proxy to the session's web server, parses the two JSON
 * answers and turns them into a single verdict line. The requests run one after the other, SOCKS
 * first, and share nothing but the session, query, stop condition and time-outs. A failed request
 * and an unusable answer both come back as nullopt, so the verdict treats them alike.
 */
#include "transports/leak_check.h"

#include <stdexcept>
#include <vector>

#include <json/value.h>

#include "diagnostics/log.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace {

// Resolved to the server only by the server itself.
constexpr const wchar_t* kServerSideHostName = L"localhost";

std::optional<LeakCheckSighting> Ask(const std::wstring& proxy, const std::wstring& host,
                                     const SessionInfo& session, const std::wstring& requestQuery,
                                     const StopCondition& stopCondition,
                                     HTTPSRequestEnvironment environment) {
  // The environment is a by-value copy, so replacing its proxies here affects neither the caller
  // nor the other request.
  environment.tovraneDefaultHttpsProxy = [proxy] { return proxy; };
  environment.nativeDefaultHttpsProxy = nullptr;
  environment.urlProxyProvider = nullptr;
  HTTPSRequest request(environment);
  std::string body;
  if (!request.MakeRequest(host, session.GetWebServerPort(), session.GetWebServerCertificate(),
                           L"/whoami" + requestQuery, body, stopCondition, true, false)) {
    return std::nullopt;
  }
  return ReadLeakCheckAnswer(body);
}

std::wstring Seen(const LeakCheckSighting& sighting) { return L" (seen from " + sighting.address + L")"; }

}  // namespace

std::optional<LeakCheckSighting> ReadLeakCheckAnswer(const std::string& body) {
  Json::Value answer;
  // The object test must come first, since looking up a member by name is an error on other JSON
  // types; a missing "tunneled" reads as null and fails isBool.
  if (!ParseJsonLenient(body, answer) || !answer.isObject() || !answer["tunneled"].isBool()) {
    return std::nullopt;
  }
  // A missing text becomes empty and is accepted; one of another type rejects the whole answer.
  const Json::Value& address = answer.get("address", "");
  const Json::Value& requestedHost = answer.get("requested_host", "");
  if (!address.isString() || !requestedHost.isString()) return std::nullopt;
  try {
    return LeakCheckSighting{UTF8ToWString(address.asString()), answer["tunneled"].asBool(),
                             UTF8ToWString(requestedHost.asString())};
  } catch (const std::range_error&) {
    return std::nullopt;
  }
}

std::optional<std::wstring> CheckProxiesForLeaks(const SessionInfo& session, const std::wstring& requestQuery,
                                                 const StopCondition& stopCondition,
                                                 HTTPSRequestEnvironment environment) {
  const int socksPort = session.GetLocalSocksProxyPort();
  const int httpPort = session.GetLocalHttpProxyPort();
  if (socksPort <= 0 || httpPort <= 0 || session.GetWebServerPort() <= 0 ||
      session.GetServerAddress().empty()) {
    return std::nullopt;
  }
  // With socks5h the host name goes to the proxy unresolved, which is what makes the later name
  // comparison meaningful.
  const std::optional<LeakCheckSighting> socks =
      Ask(L"socks5h://127.0.0.1:" + std::to_wstring(socksPort), kServerSideHostName, session, requestQuery,
          stopCondition, environment);
  // Addressed by the server's address, so this request says nothing about name lookup.
  const std::optional<LeakCheckSighting> http =
      Ask(L"127.0.0.1:" + std::to_wstring(httpPort), UTF8ToWString(session.GetServerAddress()), session,
          requestQuery, stopCondition, environment);
  if (!socks && !http) {
    PostLogMessage(LogSensitivity::Plain, true, L"Leak check: not done, the server answered neither proxy");
    return std::nullopt;
  }

  std::vector<std::wstring> problems;
  if (!socks) {
    problems.push_back(L"the request through the SOCKS proxy got no answer");
  } else if (!socks->tunneled) {
    problems.push_back(L"SOCKS traffic reached the server directly from this computer" + Seen(*socks));
  } else if (socks->requestedHost != kServerSideHostName) {
    problems.push_back(L"SOCKS host names are looked up on this computer (the tunnel was asked for " +
                       socks->requestedHost + L")");
  }
  // Judged independently of SOCKS, so one line can carry two problems, joined by "; ".
  if (!http) {
    problems.push_back(L"the request through the HTTP proxy got no answer");
  } else if (!http->tunneled) {
    problems.push_back(L"HTTP traffic reached the server directly from this computer" + Seen(*http));
  }
  if (problems.empty()) {
    return L"Leak check: SOCKS and HTTP traffic leaves through the tunnel, and host names are looked up at "
           L"its "
           L"far end";
  }
  std::wstring line = L"Leak check: WARNING: ";
  for (size_t i = 0; i < problems.size(); ++i) line += (i == 0 ? L"" : L"; ") + problems[i];
  return line;
}
