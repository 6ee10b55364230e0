#pragma once
// The client's only HTTPS client: fetches one URL over libcurl, optionally
// through a proxy, checks the server's certificate against a pinned copy, collects
// the whole body, answers to a stop condition, and can repeat a failed request
// through a URL proxy.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "threads/stop_signal.h"

class IUrlProxyProvider;

// The largest response body a request accepts unless its caller says otherwise:
// ample for the answers of the network's web servers (handshake, connected,
// status), which are short texts.
inline constexpr size_t kDefaultMaxResponseBytes = 1024 * 1024;

// What a request takes from the rest of the client. Each function returns a proxy
// address, "host" or "host:port", or an empty text for none; a function that is
// not set counts as none.
struct HTTPSRequestEnvironment {
  // The HTTPS proxy of the settings the client applied itself.
  std::function<std::wstring()> tovraneDefaultHttpsProxy;
  // The HTTPS proxy of the user's own settings.
  std::function<std::wstring()> nativeDefaultHttpsProxy;
  // Not owned; outlives the request. None means a fail-over cannot start.
  IUrlProxyProvider* urlProxyProvider = nullptr;
  // The time-outs of one attempt: for the TCP connect, proxy tunnel and TLS
  // handshake together, and for any stretch without a byte sent or received once
  // the request is on its way. Name resolution has no limit.
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds sendReceiveTimeout{30000};
  // The largest body the caller can use. A response that announces or delivers
  // more ends the attempt as a failure (logged) as soon as that is known, so a
  // server cannot fill the client's memory.
  size_t maxResponseBytes = kDefaultMaxResponseBytes;
};

// One object serves one request at a time, on the thread that calls it; every
// callback of a request runs on that thread too and none runs after the call has
// returned.
class HTTPSRequest {
 public:
  explicit HTTPSRequest(HTTPSRequestEnvironment environment);
  HTTPSRequest(const HTTPSRequest&) = delete;
  HTTPSRequest& operator=(const HTTPSRequest&) = delete;
  virtual ~HTTPSRequest();

  // True, with the complete body in response, only for status 200 read to its
  // end; false otherwise (the reason is logged) and response untouched. A reason
  // of the stop condition already signalled throws its stop exception; one
  // signalled while waiting makes the call return false within about 100 ms.
  // The certificate is the base64 DER to pin, empty for the system's CA store. The
  // headers are request header lines sent as given. Without a verb the request is
  // a POST when there is a body (data not null) and a GET otherwise.
  // With failoverToURLProxy, a failed request is made once more through the URL
  // proxy.
  bool MakeRequest(const std::wstring& serverAddress, int serverWebPort,
                   const std::string& webServerCertificate, const std::wstring& requestPath,
                   std::string& response, const StopCondition& stopCondition, bool useLocalProxy = true,
                   bool failoverToURLProxy = false,
                   const std::optional<std::wstring>& additionalHeaders = std::nullopt,
                   const void* additionalData = nullptr, size_t additionalDataLength = 0,
                   const std::optional<std::wstring>& httpVerb = std::nullopt);

  // One attempt. With usingURLProxy the request is plain HTTP to the given
  // (local) address, sent without any proxy.
  bool MakeRequestWithURLProxyOption(const std::wstring& serverAddress, int serverWebPort,
                                     const std::string& webServerCertificate, const std::wstring& requestPath,
                                     std::string& response, const StopCondition& stopCondition,
                                     bool useLocalProxy, bool usingURLProxy,
                                     const std::optional<std::wstring>& additionalHeaders = std::nullopt,
                                     const void* additionalData = nullptr, size_t additionalDataLength = 0,
                                     const std::optional<std::wstring>& httpVerb = std::nullopt);

 private:
  // The result code of the last attempt's transfer (0 for none), for the log.
  int lastError_ = 0;
  HTTPSRequestEnvironment environment_;
};
