#pragma once
// The members of the client's configuration file that this program acts on;
// every other member is ignored. Time-outs of 0 mean "no time-out".

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tunnelcore {

struct CoreConfig {
  // Present in the temporary and URL-proxy runs: one hex server entry line; an
  // entry without an address (or an empty text) asks for the URL proxy alone.
  std::optional<std::string> targetServerEntry;
  std::string egressRegion;
  int localHttpProxyPort = 0;
  int localSocksProxyPort = 0;
  // "http://[user:password@]host:port", credentials percent-encoded; empty: none.
  std::string upstreamProxyUrl;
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
};

// Parses the text of a configuration file. Throws std::runtime_error naming the
// member that is wrong.
CoreConfig ParseCoreConfig(const std::string& text);

// Reads and parses the file; throws std::runtime_error.
CoreConfig LoadCoreConfig(const std::filesystem::path& file);

// Reads a whole file; throws std::runtime_error naming it when it cannot.
std::string ReadWholeFile(const std::filesystem::path& file);

}  // namespace tunnelcore
