#pragma once
// The user's own HTTP proxy that the tunnel's TCP connection must go through:
// "http://[user:password@]host:port", reached with an HTTP CONNECT request.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helpers/tunnel-core/route_table.h"

namespace tunnelcore {

// The hosts the user reaches without the proxy, from the desktop's proxy
// settings: entries separated by ";", "," or blanks, each a host name
// ("localhost", matched without regard to case), a pattern with "*" for any run
// of characters ("*.intranet.example", "10.*"), an address or an address block
// ("127.0.0.0/8", "::1"), or "<local>" for every name without a dot. Made once,
// then only read.
class ProxyBypassList {
 public:
  explicit ProxyBypassList(const std::string& text = {});
  // True when the host (a name or an address in text form) is to be reached
  // without the proxy.
  bool Bypasses(const std::string& host) const;

 private:
  std::vector<std::string> patterns_;
  RouteTable blocks_;
  bool local_ = false;
};

struct UpstreamProxy {
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string password;
  ProxyBypassList bypass;
};

// Nullopt and the reason for a text that is not such a URL. The user name and
// password are percent-encoded, as URL userinfo, and decoded once here; the
// host starts after the last "@", so an "@" left unescaped in them still works.
std::optional<UpstreamProxy> ParseUpstreamProxyUrl(const std::string& url, std::string& error);

// The CONNECT request for the destination, with Basic credentials when the
// proxy has a user name.
std::string ProxyConnectRequest(const UpstreamProxy& proxy, const std::string& host, uint16_t port);

}  // namespace tunnelcore
