/*
 * Decodes hex server entries, drops those a tunnel cannot use, puts the rest in the order to try
 * and remembers one address between runs. OrderServers asks UnusableReason about each entry and
 * then applies the region, so an entry's own defect is reported before its region. The address
 * LastServerStore reads back is meant for the lastGoodAddress argument, which only changes the
 * order and never adds a server.
 */
#include "helpers/tunnel-core/server_choice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>

#include "helpers/tunnel-core/host_key_pin.h"
#include "helpers/tunnel-core/protocol_choice.h"
#include "encoding/encoding.h"

namespace tunnelcore {
namespace {

constexpr const char* kLastServerFile = "last_server";

}  // namespace

// Exceptions from the hex decoding and from the entry parser both end here as text, so a bad line
// costs DecodeServerList that line and not the whole list.
std::optional<ServerEntry> DecodeServerEntryLine(const std::string& hexLine, std::string& error) {
  try {
    ServerEntry entry;
    entry.FromString(Dehexlify(hexLine));
    return entry;
  } catch (const std::exception& failure) {
    error = failure.what();
    return std::nullopt;
  }
}

std::vector<ServerEntry> DecodeServerList(const std::string& text, std::vector<std::string>& problems) {
  std::vector<ServerEntry> entries;
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    // Counted before empty lines are skipped, so the number in a problem is the line's place in
    // the text.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::string error;
    if (auto entry = DecodeServerEntryLine(line, error)) {
      entries.push_back(std::move(*entry));
    } else {
      problems.push_back("server list line " + std::to_string(number) + ": " + error);
    }
  }
  return entries;
}

std::string UnusableReason(const ServerEntry& entry) {
  if (entry.ipAddress.empty()) return "it has no address";
  if (OfferedProtocols(entry).empty()) return "it offers no tunnel protocol with its port and key";
  if (entry.sshUsername.empty()) return "it has no SSH user name";
  if (entry.sshHostKey.empty()) return "it has no pinned SSH host key";
  if (!DecodeHostKeyPin(entry.sshHostKey)) return "its pinned SSH host key is not a usable key";
  return {};
}

std::vector<ServerEntry> OrderServers(const std::vector<ServerEntry>& entries,
                                      const std::string& egressRegion, const std::string& lastGoodAddress,
                                      std::vector<std::string>& skipped) {
  std::vector<ServerEntry> usable;
  for (const ServerEntry& entry : entries) {
    std::string reason = UnusableReason(entry);
    if (reason.empty() && !egressRegion.empty() && entry.region != egressRegion) {
      reason = "it is not in the egress region " + egressRegion;
    }
    if (!reason.empty()) {
      skipped.push_back("server " + entry.ipAddress + " skipped: " + reason);
      continue;
    }
    // The first usable entry of an address wins and later ones are dropped without a report. As
    // this comes after the filter, an unusable entry does not hide a usable one with the same
    // address.
    const bool seen = std::any_of(usable.begin(), usable.end(), [&](const ServerEntry& other) {
      return other.ipAddress == entry.ipAddress;
    });
    if (!seen) usable.push_back(entry);
  }
  const auto last = std::find_if(usable.begin(), usable.end(), [&](const ServerEntry& entry) {
    return !lastGoodAddress.empty() && entry.ipAddress == lastGoodAddress;
  });
  // Moves one entry to the front and keeps the order of the others: A, B, C with C as the last
  // good server becomes C, A, B.
  if (last != usable.end()) std::rotate(usable.begin(), last, last + 1);
  return usable;
}

// An empty folder leaves the path empty, which Read and Write take as "no store"; joining it would
// give a file in the working directory.
LastServerStore::LastServerStore(std::filesystem::path dataStoreDirectory)
    : file_(dataStoreDirectory.empty() ? std::filesystem::path() : dataStoreDirectory / kLastServerFile) {}

std::string LastServerStore::Read() const {
  if (file_.empty()) return {};
  std::ifstream stream(file_);
  std::string address;
  std::getline(stream, address);
  return address;
}

bool LastServerStore::Write(const std::string& address) const {
  if (file_.empty()) return false;
  std::error_code error;
  std::filesystem::create_directories(file_.parent_path(), error);
  if (error) return false;
  // Written beside the file and renamed over it, so a reader never sees a part.
  const std::filesystem::path partial = file_.string() + ".partial";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = address + "\n";
  // A short write counts as a failure, so an incomplete file is not renamed over the good one.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (::close(fd) != 0 || !written) return false;
  std::filesystem::rename(partial, file_, error);
  return !error;
}

}  // namespace tunnelcore
