#include "transports/default_transport_catalog.h"

std::vector<TransportCatalogEntry> DefaultTransportCatalogEntries(const CoreTransportOptions& coreOptions) {
  TransportCatalogEntry core;
  core.displayName = kCoreTransportDisplayName;
  core.protocolName = kCoreTransportProtocolName;
  core.factory = [coreOptions]() -> std::unique_ptr<ITransport> {
    return std::make_unique<CoreTransport>(coreOptions);
  };
  return {core};
}

std::unique_ptr<TransportCatalog> MakeDefaultTransportCatalog(TransportConnectionServices connectionServices,
                                                              const CoreTransportOptions& coreOptions) {
  return std::make_unique<TransportCatalog>(DefaultTransportCatalogEntries(coreOptions),
                                            std::move(connectionServices));
}
