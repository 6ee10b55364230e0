// Reads fuzzed text as the tunnel-core's configuration file, as it stands and as
// the value of the member that its first byte chooses (so that mutations reach
// every member soon). The documented failure (std::runtime_error) is caught;
// anything else crashes. The properties: what reads has its ports and time-outs
// in range, and written again as a configuration it reads the same.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "helpers/tunnel-core/core_config.h"
#include "encoding/json_text.h"

namespace {

using tunnelcore::CoreConfig;

constexpr long kDaySeconds = 24 * 60 * 60;

Json::Value Seconds(std::chrono::seconds duration) { return static_cast<Json::Int64>(duration.count()); }

// The members the program acts on, as the client would write them.
Json::Value Members(const CoreConfig& config) {
  Json::Value members(Json::objectValue);
  if (config.targetServerEntry) members["TargetServerEntry"] = *config.targetServerEntry;
  members["EgressRegion"] = config.egressRegion;
  members["LocalHttpProxyPort"] = config.localHttpProxyPort;
  members["LocalSocksProxyPort"] = config.localSocksProxyPort;
  members["UpstreamProxyUrl"] = config.upstreamProxyUrl;
  members["DataStoreDirectory"] = config.dataStoreDirectory.string();
  members["EstablishTunnelTimeoutSeconds"] = Seconds(config.establishTunnelTimeout);
  members["DisableApi"] = config.disableApi;
  members["PropagationChannelId"] = config.propagationChannelId;
  members["SponsorId"] = config.sponsorId;
  members["ClientVersion"] = config.clientVersion;
  members["TunnelConnectTimeoutSeconds"] = Seconds(config.tunnelConnectTimeout);
  members["TunnelPortForwardDialTimeoutSeconds"] = Seconds(config.portForwardDialTimeout);
  members["TovraneApiServerTimeoutSeconds"] = Seconds(config.apiServerTimeout);
  members["HttpProxyOriginServerTimeoutSeconds"] = Seconds(config.originServerTimeout);
  return members;
}

bool InRange(const CoreConfig& config) {
  for (const int port : {config.localHttpProxyPort, config.localSocksProxyPort}) {
    if (port < 0 || port > 65535) return false;
  }
  for (const auto timeout :
       {config.establishTunnelTimeout, config.tunnelConnectTimeout, config.portForwardDialTimeout,
        config.apiServerTimeout, config.originServerTimeout}) {
    if (timeout.count() < 0 || timeout.count() > kDaySeconds) return false;
  }
  return true;
}

void CheckText(const std::string& text) {
  CoreConfig config;
  try {
    config = tunnelcore::ParseCoreConfig(text);
  } catch (const std::runtime_error&) {
    return;
  }
  if (!InRange(config)) std::abort();
  const Json::Value members = Members(config);
  if (Members(tunnelcore::ParseCoreConfig(WriteCompactJson(members))) != members) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckText(input);
  static const std::vector<std::string> names = Members(CoreConfig{.targetServerEntry = ""}).getMemberNames();
  if (size > 0) CheckText("{\"" + names[data[0] % names.size()] + "\":" + input.substr(1) + "}");
  return 0;
}
