#pragma once
// The command line of the local HTTP proxy program: "name=value" options
// (common/http_proxy_protocol.h), each at most once.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace httpproxy {

struct HttpProxyOptions {
  uint16_t port = 0;
  bool writeStats = false;
  bool writeDebug = false;
};

// The options, or nullopt with the reason in `error`.
std::optional<HttpProxyOptions> ParseHttpProxyOptions(const std::vector<std::string>& arguments,
                                                      std::string& error);

}  // namespace httpproxy
