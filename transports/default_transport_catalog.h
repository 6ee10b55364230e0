#pragma once
// The transports this build carries, in catalogue order, for the program to
// build its one catalogue from at start-up.

#include <memory>
#include <vector>

#include "transports/core_transport.h"
#include "transports/transport_catalog.h"

// "Tovrane Tunnel" ("CoreTransport"); every object it makes gets the options.
std::vector<TransportCatalogEntry> DefaultTransportCatalogEntries(
    const CoreTransportOptions& coreOptions = {});

// The catalogue of those entries, whose attempts use the connection services.
std::unique_ptr<TransportCatalog> MakeDefaultTransportCatalog(
    TransportConnectionServices connectionServices = {}, const CoreTransportOptions& coreOptions = {});
