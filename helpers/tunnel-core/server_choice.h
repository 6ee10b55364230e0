#pragma once
// Which servers the tunnel tries, in which order: the target entry alone when
// the configuration names one, else the entries of the server list file; only
// entries that can carry an SSH tunnel, only those of the egress region when
// one is set, and the last server that worked first.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/server_entry.h"

namespace tunnelcore {

// One hex server entry line; nullopt and the reason when it does not decode.
std::optional<ServerEntry> DecodeServerEntryLine(const std::string& hexLine, std::string& error);

// The entries of a server list file (hex lines, one per line; empty lines are
// skipped). Lines that do not decode are skipped and described in `problems`.
std::vector<ServerEntry> DecodeServerList(const std::string& text, std::vector<std::string>& problems);

// Why the entry cannot carry a tunnel; empty when it can.
std::string UnusableReason(const ServerEntry& entry);

// The usable entries in the order to try; those left out are described in
// `skipped`.
std::vector<ServerEntry> OrderServers(const std::vector<ServerEntry>& entries,
                                      const std::string& egressRegion, const std::string& lastGoodAddress,
                                      std::vector<std::string>& skipped);

// The address of the last server a tunnel was made to, kept in the data store
// folder. Used by one thread at a time.
class LastServerStore {
 public:
  explicit LastServerStore(std::filesystem::path dataStoreDirectory);
  // Empty when nothing (or nothing readable) is stored.
  std::string Read() const;
  // False when the folder or file cannot be written.
  bool Write(const std::string& address) const;

 private:
  std::filesystem::path file_;
};

}  // namespace tunnelcore
