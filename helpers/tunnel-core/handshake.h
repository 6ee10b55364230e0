#pragma once
// The handshake with the tunnel's server: its web API asked through the tunnel
// itself (via the local SOCKS port), with the server's certificate pinned. The
// program takes only the home pages from the answer.

#include <string>
#include <vector>

#include "common/server_entry.h"
#include "helpers/tunnel-core/core_config.h"
#include "helpers/tunnel-core/web_fetcher.h"

namespace tunnelcore {

// Empty when the entry can take a handshake, else why not.
std::string WhyNoHandshake(const ServerEntry& server);

// A fresh random client session id: 32 upper-case hexadecimal digits.
std::string NewClientSessionId();

FetchRequest HandshakeRequest(const ServerEntry& server, const CoreConfig& config,
                              const std::string& clientSessionId, int socksPort);

// The "homepages" of the first "Config: " line of a handshake answer; empty when
// there is none or it does not parse.
std::vector<std::string> HomepagesOfHandshake(const std::string& body);

}  // namespace tunnelcore
