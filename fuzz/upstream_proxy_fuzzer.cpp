// Reads fuzzed text as the upstream proxy URL of the tunnel-core's configuration,
// and also makes such a URL from fuzzed credentials. The properties: a URL that
// reads names an endpoint, and written again with its credentials escaped it
// reads the same (decode(encode(x)) == x), as do credentials of any bytes; the
// CONNECT request through it is one well-formed head whose target is the
// destination and whose Basic credentials decode to the user's.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "encoding/encoding.h"
#include "helpers/proxy-engine/http_head.h"
#include "helpers/tunnel-core/upstream_proxy.h"
#include "encoding/encoding.h"

namespace {

using tunnelcore::UpstreamProxy;

std::string Authority(const std::string& host, uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Url(const UpstreamProxy& proxy) {
  return "http://" + PercentEncodeComponent(proxy.username) + ":" + PercentEncodeComponent(proxy.password) +
         "@" + Authority(proxy.host, proxy.port);
}

bool Same(const UpstreamProxy& a, const UpstreamProxy& b) {
  return a.host == b.host && a.port == b.port && a.username == b.username && a.password == b.password;
}

std::optional<UpstreamProxy> Parsed(const std::string& url) {
  std::string error;
  std::optional<UpstreamProxy> proxy = tunnelcore::ParseUpstreamProxyUrl(url, error);
  if (!proxy && error.empty()) std::abort();
  if (proxy && (proxy->host.empty() || proxy->port == 0)) std::abort();
  return proxy;
}

void CheckConnectRequest(const UpstreamProxy& proxy) {
  const std::string request = tunnelcore::ProxyConnectRequest(proxy, proxy.host, proxy.port);
  const proxyengine::HttpHeadResult result = proxyengine::ParseHttpRequestHead(request);
  if (result.status != proxyengine::ParseStatus::Done || result.consumed != request.size() ||
      result.head.first != "CONNECT" || result.head.second != Authority(proxy.host, proxy.port)) {
    std::abort();
  }
  const std::string* credentials = result.head.Find("Proxy-Authorization");
  if (proxy.username.empty()) {
    if (credentials != nullptr) std::abort();
    return;
  }
  if (credentials == nullptr || credentials->rfind("Basic ", 0) != 0 ||
      Base64Decode(credentials->substr(6)) != proxy.username + ":" + proxy.password) {
    std::abort();
  }
}

void CheckUrl(const std::string& url) {
  const std::optional<UpstreamProxy> proxy = Parsed(url);
  if (!proxy) return;
  const std::optional<UpstreamProxy> again = Parsed(Url(*proxy));
  if (!again || !Same(*again, *proxy)) std::abort();
  CheckConnectRequest(*proxy);
}

// The first byte says where the user name ends and the password begins.
void CheckCredentials(const std::string& bytes) {
  if (bytes.empty()) return;
  const std::string rest = bytes.substr(1);
  const size_t split = static_cast<unsigned char>(bytes[0]) % (rest.size() + 1);
  const UpstreamProxy proxy{.host = "proxy.example",
                            .port = 3128,
                            .username = rest.substr(0, split),
                            .password = rest.substr(split),
                            .bypass = tunnelcore::ProxyBypassList()};
  const std::optional<UpstreamProxy> parsed = Parsed(Url(proxy));
  if (!parsed || !Same(*parsed, proxy)) std::abort();
  CheckConnectRequest(proxy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckUrl(input);
  CheckCredentials(input);
  return 0;
}
