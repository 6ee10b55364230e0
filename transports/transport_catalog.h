#pragma once
// The transports that exist, by protocol name. The program fills the catalogue
// once at start-up, before any thread starts, and only reads it afterwards, so
// every operation may be called from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transports/transport.h"
#include "transports/transport_connection.h"
#include "transports/transport_provider.h"

struct TransportCatalogEntry {
  // Shown to the user, for example "Tovrane Tunnel".
  std::wstring displayName;
  // "CoreTransport" or "VPN".
  std::wstring protocolName;
  // A new transport object.
  std::function<std::unique_ptr<ITransport>()> factory;
  // Adds the hex-encoded entries and the optional own entry to the list of the
  // transport with this protocol name; returns how many servers were new.
  std::function<int(const std::wstring& protocolName, const std::vector<std::string>& encodedServerEntries,
                    const std::optional<ServerEntry>& ownServerEntry)>
      adder = &ITransport::AddServerEntries;
};

class TransportCatalog : public ITransportProvider {
 public:
  // The entries in catalogue order; connectionServices serve every attempt that
  // Establish makes.
  explicit TransportCatalog(std::vector<TransportCatalogEntry> entries,
                            TransportConnectionServices connectionServices = {});
  TransportCatalog(const TransportCatalog&) = delete;
  TransportCatalog& operator=(const TransportCatalog&) = delete;

  // A new transport of the first entry whose protocol name is exactly this one
  // (case-sensitive), or none.
  std::unique_ptr<IRunTransport> Create(const std::wstring& protocolName) override;
  std::unique_ptr<ITransport> CreateTransport(const std::wstring& protocolName) const;

  // One new object of every entry, in catalogue order.
  std::vector<std::shared_ptr<ITransport>> CreateAll() const;
  // Of those, in catalogue order, the ones that can make a one-off connection to
  // the server: the transports a server request tries when nothing is connected.
  std::vector<std::shared_ptr<ITransport>> TemporaryConnectionTransports(
      const ServerEntry& serverEntry) const;

  // A main connection over a transport of this catalogue, with the system proxy
  // settings applied. Called on the server-loop thread.
  std::unique_ptr<IEstablishedConnection> Establish(IRunTransport& transport,
                                                    const StopCondition& stopCondition,
                                                    IReconnectStateReceiver& reconnectStateReceiver,
                                                    IUpgradePaver& upgradePaver,
                                                    ILocalProxyStatsCollector& statsCollector) override;

  // Hands the entries to every transport's list and logs, when any was new,
  // "Discovered new Tovrane servers: " with the count of each transport that
  // learned something. Throws the error of a damaged line.
  void AddDiscoveredServers(const std::vector<std::string>& encodedServerEntries,
                            const std::optional<ServerEntry>& ownServerEntry) override;

 private:
  const std::vector<TransportCatalogEntry> entries_;
  const TransportConnectionServices connectionServices_;
};
