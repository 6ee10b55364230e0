/*
 * Keeps a list of servers in one file of the data store, one hex-encoded entry a line. Add reads
 * the stored list, appends the payload's entries with a new address and rewrites the whole file.
 * Without a data store directory there is no file: Read gives nothing, and Add still returns its
 * entries but does not save them.
 */
#include "helpers/tunnel-core/remote_servers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "encoding/encoding.h"
#include "helpers/tunnel-core/core_config.h"
#include "helpers/tunnel-core/server_choice.h"

namespace tunnelcore {
namespace {

constexpr const char* kStoreFile = "remote_servers";

bool HasAddress(const std::vector<ServerEntry>& entries, const std::string& address) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const ServerEntry& entry) { return entry.ipAddress == address; });
}

// Written beside the file and renamed over it, so a reader never sees a part.
bool WriteWhole(const std::filesystem::path& file, const std::string& text) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return false;
  // In the same directory, so the rename stays within one file system and replaces the old file in
  // one step.
  const std::filesystem::path partial = file.string() + ".partial";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
    if (count <= 0) break;
    done += static_cast<size_t>(count);
  }
  // Close can still report a failed write. On a short or failed write the rename is not reached,
  // and the old file stays as it was.
  if (::close(fd) != 0 || done != text.size()) return false;
  std::filesystem::rename(partial, file, error);
  return !error;
}

}  // namespace

RemoteServerStore::RemoteServerStore(std::filesystem::path dataStoreDirectory)
    : file_(dataStoreDirectory.empty() ? std::filesystem::path() : dataStoreDirectory / kStoreFile) {}

std::vector<ServerEntry> RemoteServerStore::Read(std::vector<std::string>& problems) const {
  std::error_code error;
  if (file_.empty() || !std::filesystem::exists(file_, error)) return {};
  // A stored file that cannot be read or decoded becomes a reported problem and an empty list, not
  // an exception.
  try {
    return DecodeServerList(ReadWholeFile(file_), problems);
  } catch (const std::exception& failure) {
    problems.push_back(failure.what());
    return {};
  }
}

std::vector<ServerEntry> RemoteServerStore::Add(const std::string& payload,
                                                std::vector<std::string>& problems, bool& written) const {
  // Problems of the stored file are dropped here; the caller hears only of the payload's.
  std::vector<std::string> ignored;
  std::vector<ServerEntry> stored = Read(ignored);
  std::vector<ServerEntry> added;
  for (ServerEntry& entry : DecodeServerList(payload, problems)) {
    // `stored` grows inside the loop, so a second entry with the same address within the payload
    // is skipped too: the first one wins.
    if (HasAddress(stored, entry.ipAddress)) continue;
    stored.push_back(entry);
    added.push_back(std::move(entry));
  }
  std::string text;
  for (const ServerEntry& entry : stored) text += Hexlify(entry.ToString()) + "\n";
  // With nothing new the file is left alone and that counts as written.
  written = added.empty() || (!file_.empty() && WriteWhole(file_, text));
  return added;
}

}  // namespace tunnelcore
