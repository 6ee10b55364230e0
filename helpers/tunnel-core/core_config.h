#pragma once
// The members of the client's configuration file that this program acts on;
// every other member is ignored. Time-outs of 0 mean "no time-out".

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tunnelcore {

// One place a download may come from: its https URL, how many attempts must
// have failed before it is used, and whether its server goes unverified (the
// download carries its own signature).
struct DownloadUrl {
  std::string url;
  int onlyAfterAttempts = 0;
  bool skipVerify = false;
};

struct CoreConfig {
  // Present in the temporary and URL-proxy runs: one hex server entry line; an
  // entry without an address (or an empty text) asks for the URL proxy alone.
  std::optional<std::string> targetServerEntry;
  std::string egressRegion;
  int localHttpProxyPort = 0;
  int localSocksProxyPort = 0;
  // Tried first when the port above is 0; another free port when it is taken.
  int preferredHttpProxyPort = 0;
  int preferredSocksProxyPort = 0;
  // "http://[user:password@]host:port", credentials percent-encoded; empty: none.
  std::string upstreamProxyUrl;
  // The hosts reached without the upstream proxy: entries separated by ";",
  // "," or blanks (see upstream_proxy.h).
  std::string upstreamProxyBypass;
  std::filesystem::path dataStoreDirectory;
  std::chrono::seconds establishTunnelTimeout{0};
  bool disableApi = false;
  std::string propagationChannelId;
  std::string sponsorId;
  std::string clientVersion;
  std::chrono::seconds tunnelConnectTimeout{20};
  std::chrono::seconds portForwardDialTimeout{30};
  std::chrono::seconds apiServerTimeout{20};
  std::chrono::seconds originServerTimeout{60};

  // The signed server list fetched through the tunnel; none when the fetcher
  // is disabled or no key is given.
  std::vector<DownloadUrl> remoteServerListUrls;
  std::string remoteServerListSignaturePublicKey;
  bool disableRemoteServerListFetcher = false;
  std::chrono::seconds fetchRemoteServerListTimeout{30};
  // The upgrade offered by the handshake, written to the file; none without one.
  std::vector<DownloadUrl> upgradeDownloadUrls;
  std::string upgradeDownloadClientVersionHeader;
  std::string upgradeDownloadFilename;
  // Split tunnel: the routes of the client's own region ("%s" in the format),
  // signed with the key; off without both.
  std::string splitTunnelRoutesUrlFormat;
  std::string splitTunnelRoutesSignaturePublicKey;
  std::string splitTunnelDnsServer;
  std::chrono::seconds fetchRoutesTimeout{30};
};

// Parses the text of a configuration file. Throws std::runtime_error naming the
// member that is wrong.
CoreConfig ParseCoreConfig(const std::string& text);

// Reads and parses the file; throws std::runtime_error.
CoreConfig LoadCoreConfig(const std::filesystem::path& file);

// Reads a whole file; throws std::runtime_error naming it when it cannot.
std::string ReadWholeFile(const std::filesystem::path& file);

}  // namespace tunnelcore
