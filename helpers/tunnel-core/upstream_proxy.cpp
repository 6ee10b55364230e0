#include "helpers/tunnel-core/upstream_proxy.h"

#include <algorithm>
#include <cctype>

#include "helpers/proxy-engine/http_head.h"
#include "encoding/encoding.h"

namespace tunnelcore {
namespace {

// Escaped credentials are decoded; text with a stray "%" is taken as it stands.
std::string Credential(const std::string& text) { return proxyengine::PercentDecode(text).value_or(text); }

std::string Authority(const std::string& host, uint16_t port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::optional<UpstreamProxy> ParseUpstreamProxyUrl(const std::string& url, std::string& error) {
  constexpr std::string_view kScheme = "http://";
  std::string lower = url.substr(0, kScheme.size());
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower != kScheme) {
    error = "the upstream proxy URL must begin with http://";
    return std::nullopt;
  }
  std::string rest = url.substr(kScheme.size());
  UpstreamProxy proxy;
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string userInfo = rest.substr(0, at);
    const size_t colon = userInfo.find(':');
    proxy.username = Credential(userInfo.substr(0, colon));
    if (colon != std::string::npos) proxy.password = Credential(userInfo.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  rest = rest.substr(0, rest.find('/'));
  const std::optional<proxyengine::HostPort> endpoint = proxyengine::ParseAuthority(rest);
  if (!endpoint) {
    error = "the upstream proxy URL must name host:port";
    return std::nullopt;
  }
  proxy.host = endpoint->host;
  proxy.port = endpoint->port;
  return proxy;
}

std::string ProxyConnectRequest(const UpstreamProxy& proxy, const std::string& host, uint16_t port) {
  const std::string authority = Authority(host, port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.username.empty()) {
    std::string token = Base64Encode(proxy.username + ":" + proxy.password);
    token.erase(std::remove(token.begin(), token.end(), '\n'), token.end());
    request += "Proxy-Authorization: Basic " + token + "\r\n";
  }
  request += "\r\n";
  return request;
}

}  // namespace tunnelcore
