#pragma once
// The transports this build carries, in catalogue order, for the program to
// build its one catalogue from at start-up.

#include <memory>
#include <vector>

#include "transports/core_transport.h"
#include "transports/transport_catalog.h"
#include "transports/vpn_transport.h"

// "Tovrane Tunnel" ("CoreTransport"), then "VPN"; every object an entry makes
// gets its options.
std::vector<TransportCatalogEntry> DefaultTransportCatalogEntries(
    const CoreTransportOptions& coreOptions = {}, const VPNTransportOptions& vpnOptions = {});

// The catalogue of those entries, whose attempts use the connection services.
// Its VPN transports learn from the catalogue itself which servers another
// transport can reach with a one-off connection.
std::unique_ptr<TransportCatalog> MakeDefaultTransportCatalog(
    TransportConnectionServices connectionServices = {}, const CoreTransportOptions& coreOptions = {},
    VPNTransportOptions vpnOptions = {});
