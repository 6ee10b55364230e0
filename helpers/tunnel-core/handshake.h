#pragma once
// The handshake with the tunnel's server: its web API asked through the tunnel
// itself (via the local SOCKS port), with the server's certificate pinned. The
// program takes the home pages, the client's region and an offered upgrade from
// the answer.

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

struct HandshakeAnswer {
  std::vector<std::string> homepages;
  // The region the server sees the client in ("client_region"); empty: unknown.
  std::string clientRegion;
  // A newer client version on offer ("upgrade_client_version"); empty: none.
  std::string upgradeClientVersion;
};

// What the first "Config: " line of a handshake answer holds; all empty when
// there is none or it does not parse, members of the wrong type left empty.
HandshakeAnswer ParseHandshakeAnswer(const std::string& body);

}  // namespace tunnelcore
