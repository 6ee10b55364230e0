/*
 * Turns a table of transport entries into transport objects, connections and server list updates.
 * Every creation goes through an entry's factory, and no transport is kept here, so the caller
 * owns what it gets. Establish joins a created transport to a new TransportConnection, while
 * AddDiscoveredServers offers new servers to the adder of each entry.
 */
#include "transports/transport_catalog.h"

#include "diagnostics/log.h"

TransportCatalog::TransportCatalog(std::vector<TransportCatalogEntry> entries,
                                   TransportConnectionServices connectionServices)
    : entries_(std::move(entries)), connectionServices_(std::move(connectionServices)) {}

std::unique_ptr<IRunTransport> TransportCatalog::Create(const std::wstring& protocolName) {
  return CreateTransport(protocolName);
}

std::unique_ptr<ITransport> TransportCatalog::CreateTransport(const std::wstring& protocolName) const {
  for (const TransportCatalogEntry& entry : entries_) {
    // The name must match exactly, and the first match wins; an unknown name gives null.
    if (entry.protocolName == protocolName) return entry.factory();
  }
  return nullptr;
}

std::vector<std::shared_ptr<ITransport>> TransportCatalog::CreateAll() const {
  std::vector<std::shared_ptr<ITransport>> transports;
  for (const TransportCatalogEntry& entry : entries_) transports.push_back(entry.factory());
  return transports;
}

std::vector<std::shared_ptr<ITransport>> TransportCatalog::TemporaryConnectionTransports(
    const ServerEntry& serverEntry) const {
  std::vector<std::shared_ptr<ITransport>> transports = CreateAll();
  // Erasing keeps the order of the table, which is therefore the order in which temporary
  // connections are tried.
  std::erase_if(transports, [&](const std::shared_ptr<ITransport>& transport) {
    return transport->CannotConnectTemporarily() || !transport->ServerSupportsTransport(serverEntry);
  });
  return transports;
}

std::unique_ptr<IEstablishedConnection> TransportCatalog::Establish(
    IRunTransport& transport, const StopCondition& stopCondition,
    IReconnectStateReceiver& reconnectStateReceiver, IUpgradePaver& upgradePaver,
    ILocalProxyStatsCollector& statsCollector) {
  // The interface accepts any IRunTransport, but TransportConnection needs an ITransport, so a
  // foreign implementation is refused before anything is set up.
  auto* ownTransport = dynamic_cast<ITransport*>(&transport);
  if (ownTransport == nullptr) {
    throw IWorkerThread::Error("TransportCatalog::Establish: not a transport of the catalogue");
  }
  auto connection = std::make_unique<TransportConnection>(connectionServices_);
  // The null server entry marks this as the main connection, not a one-off. If this throws, the
  // connection object is destroyed and the caller gets the exception.
  connection->Establish(stopCondition, *ownTransport, &reconnectStateReceiver, &upgradePaver, &statsCollector,
                        nullptr, false);
  return connection;
}

void TransportCatalog::AddDiscoveredServers(const std::vector<std::string>& encodedServerEntries,
                                            const std::optional<ServerEntry>& ownServerEntry) {
  std::wstring items;
  for (const TransportCatalogEntry& entry : entries_) {
    const int added = entry.adder(entry.protocolName, encodedServerEntries, ownServerEntry);
    // Counts of 3, 0 and 2 for entries shown as A, B and C give "3 for A; 2 for C"; all zeros log
    // nothing.
    if (added == 0) continue;
    if (!items.empty()) items += L"; ";
    items += std::to_wstring(added) + L" for " + entry.displayName;
  }
  if (!items.empty()) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s", L"Discovered new Tovrane servers: " + items);
  }
}
