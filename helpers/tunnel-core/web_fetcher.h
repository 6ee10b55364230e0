#pragma once
// HTTP(S) requests made by the program itself (the handshake through the tunnel,
// the URL proxy's fetches), all on one thread of their own with libcurl's multi
// interface, so that any number run at once and a stop ends them all promptly.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tunnelcore {

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  // Whole header lines, "Name: value".
  std::vector<std::string> headers;
  std::string body;
  // A proxy URL for libcurl ("socks5h://127.0.0.1:1080", "http://host:port");
  // empty: none, whatever the environment says.
  std::string proxy;
  std::string proxyUsername;
  std::string proxyPassword;
  // Who the proxy is to the user, for the error when it cannot reach the server.
  std::string proxyName = "the proxy";
  // The certificate the server must present exactly, as base64 of its DER bytes
  // (a server entry's webServerCertificate); its chain and names are not looked
  // at then. Without one, the usual verification applies.
  std::optional<std::string> pinnedCertificate;
  // No verification of the server at all, for downloads whose content carries
  // its own signature.
  bool skipVerify = false;
  // The whole request; 0: none.
  std::chrono::seconds timeout{0};
  // A transfer that moves nothing for this long fails; 0: never.
  std::chrono::seconds stallTimeout{60};
  size_t maxResponseBytes = 128 * 1024 * 1024;
};

struct FetchResult {
  // False when no HTTP answer came (then `error` says why).
  bool answered = false;
  long status = 0;
  std::string contentType;
  // The header lines of the final answer, names in lower case, values trimmed.
  std::map<std::string, std::string> headers;
  std::string body;
  std::string error;
};

class WebFetcher {
 public:
  using Done = std::function<void(FetchResult)>;

  WebFetcher();
  WebFetcher(const WebFetcher&) = delete;
  WebFetcher& operator=(const WebFetcher&) = delete;
  // Stops and joins the thread.
  ~WebFetcher();

  // Starts the thread; on the owner's thread, once.
  void Start();
  // From any thread. `done` runs on the fetcher's thread, once, unless the
  // fetcher stops first.
  void Fetch(FetchRequest request, Done done);
  // Ends every fetch (their `done` is not called) and the thread. Any thread.
  void Stop();
  // Waits for the thread, up to the time; true once it has ended. Owner's thread.
  bool Join(std::chrono::milliseconds time);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tunnelcore
