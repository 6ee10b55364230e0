#pragma once
// The servers this program learnt from signed remote server lists, kept in its
// data store ("remote_servers" there, one hex server entry line each) so that
// later runs can use them too. Used by one thread at a time.

#include <filesystem>
#include <string>
#include <vector>

#include "common/server_entry.h"

namespace tunnelcore {

class RemoteServerStore {
 public:
  explicit RemoteServerStore(std::filesystem::path dataStoreDirectory);

  // The stored entries; lines that do not decode are skipped and named in
  // `problems`. Empty when nothing is stored.
  std::vector<ServerEntry> Read(std::vector<std::string>& problems) const;
  // Adds the payload's entries (hex lines, as a remote list carries them) to the
  // store and returns those it did not hold yet (by address). Lines that do not
  // decode are skipped and named. False in `written` when the file could not be
  // written; the new entries are returned all the same.
  std::vector<ServerEntry> Add(const std::string& payload, std::vector<std::string>& problems,
                               bool& written) const;

 private:
  std::filesystem::path file_;
};

}  // namespace tunnelcore
