/*
 * Builds the catalogue entries, each pairing its names with a factory that holds its own copy of
 * the options, so a transport can be made long after the caller's options are gone. The catalogue
 * builder also gives the VPN options a callback that queries the finished catalogue, through a
 * shared pointer cell that breaks the circular dependency.
 */
#include "transports/default_transport_catalog.h"

std::vector<TransportCatalogEntry> DefaultTransportCatalogEntries(const CoreTransportOptions& coreOptions,
                                                                  const VPNTransportOptions& vpnOptions) {
  TransportCatalogEntry core;
  core.displayName = kCoreTransportDisplayName;
  core.protocolName = kCoreTransportProtocolName;
  core.factory = [coreOptions]() -> std::unique_ptr<ITransport> {
    return std::make_unique<CoreTransport>(coreOptions);
  };
  TransportCatalogEntry vpn;
  vpn.displayName = kVPNTransportDisplayName;
  vpn.protocolName = kVPNTransportProtocolName;
  vpn.factory = [vpnOptions]() -> std::unique_ptr<ITransport> {
    return std::make_unique<VPNTransport>(vpnOptions);
  };
  return {core, vpn};
}

std::unique_ptr<TransportCatalog> MakeDefaultTransportCatalog(TransportConnectionServices connectionServices,
                                                              const CoreTransportOptions& coreOptions,
                                                              VPNTransportOptions vpnOptions) {
  // The catalogue exists only once its entries do; it is filled in before any
  // transport is made, and outlives them all.
  auto catalog = std::make_shared<const TransportCatalog*>(nullptr);
  // A callback supplied by the caller is kept.
  if (!vpnOptions.canConnectTemporarily) {
    // Captures the cell itself, not its present null, so the copies inside the factories see the
    // pointer stored later; until then the answer is false.
    vpnOptions.canConnectTemporarily = [catalog](const ServerEntry& serverEntry) {
      return *catalog != nullptr && !(*catalog)->TemporaryConnectionTransports(serverEntry).empty();
    };
  }
  // The callback must be set by now, because the entries copy vpnOptions.
  auto made = std::make_unique<TransportCatalog>(DefaultTransportCatalogEntries(coreOptions, vpnOptions),
                                                 std::move(connectionServices));
  *catalog = made.get();
  return made;
}
