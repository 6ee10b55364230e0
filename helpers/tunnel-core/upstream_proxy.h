#pragma once
// The user's own HTTP proxy that the tunnel's TCP connection must go through:
// "http://[user:password@]host:port", reached with an HTTP CONNECT request.

#include <cstdint>
#include <optional>
#include <string>

namespace tunnelcore {

struct UpstreamProxy {
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string password;
};

// Nullopt and the reason for a text that is not such a URL. The user name and
// password are percent-encoded, as URL userinfo, and decoded once here; the
// host starts after the last "@", so an "@" left unescaped in them still works.
std::optional<UpstreamProxy> ParseUpstreamProxyUrl(const std::string& url, std::string& error);

// The CONNECT request for the destination, with Basic credentials when the
// proxy has a user name.
std::string ProxyConnectRequest(const UpstreamProxy& proxy, const std::string& host, uint16_t port);

}  // namespace tunnelcore
