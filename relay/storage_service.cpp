/*
 * Serves files over GET and stores uploads over PUT, on routes that match every path.
 * StorageKeyPath turns the key into a path, or into a 400, before a handler touches the disk; an
 * upload then goes through MakeUploadFolders and StoreFile, in that order, as the partial file
 * needs its folder. The handlers keep no state of their own and just read the configuration, so
 * uploads of the same name meet in the file system, where the rename settles them.
 */
#include "relay/storage_service.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace {

constexpr const char* kAclHeader = "x-amz-acl";
constexpr const char* kRequiredAcl = "bucket-owner-full-control";

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::nullopt;
  std::ostringstream bytes;
  bytes << stream.rdbuf();
  return bytes.str();
}

bool MakePrivateFolder(const std::filesystem::path& folder) {
  // EEXIST is let through for a folder that is already there, but it also comes for a file of that
  // name, which the open below then refuses. An existing folder keeps its old mode here, hence the
  // fchmod.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // Through a descriptor that only a folder gives: an upload of that name stays
  // as it is.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool tightened = fchmod(fd, 0700) == 0;
  close(fd);
  return tightened;
}

// The upload folder and each folder of the key down to the file's own, 0700
// every one, a folder left more open before included: the names in them are the
// users' feedback too.
bool MakeUploadFolders(const std::filesystem::path& uploadFolder, std::string_view key) {
  std::error_code error;
  std::filesystem::create_directories(uploadFolder, error);
  if (error || !MakePrivateFolder(uploadFolder)) return false;
  // For the key "a/b/c.zip" this makes "a" and then "a/b"; the part after the last slash is the
  // file's name and is left to StoreFile. The key must have passed StorageKeyPath, as no component
  // is checked here.
  for (size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
    if (!MakePrivateFolder(uploadFolder / std::string(key.substr(0, slash)))) return false;
  }
  return true;
}

// Written beside the target and renamed over it, so that a reader never sees a
// part and two uploads of one name leave one of them whole. Files are 0600:
// uploads are the users' feedback.
bool StoreFile(const std::filesystem::path& path, const std::string& bytes) {
  std::string partial = path.string() + ".partial-XXXXXX";
  const int fd = mkostemp(partial.data(), O_CLOEXEC);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t result = write(fd, bytes.data() + written, bytes.size() - written);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) break;
    written += static_cast<size_t>(result);
  }
  // fsync precedes the rename so that the final name is not given to bytes the disk has yet to
  // take. In the next condition close comes first, so that the descriptor is closed on failure
  // too.
  const bool complete = written == bytes.size() && fsync(fd) == 0;
  if (close(fd) != 0 || !complete || rename(partial.c_str(), path.c_str()) != 0) {
    unlink(partial.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> StorageKeyPath(const std::filesystem::path& folder,
                                                    std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::filesystem::path path = folder;
  size_t start = 0;
  // The test is <= and not <, so that a trailing slash yields an empty last component: "a/" gives
  // "a", then an empty one at start 2, and is refused.
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view component = key.substr(start, end - start);
    if (component.empty() || component == "." || component == ".." ||
        component.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    path /= std::string(component);
    start = end + 1;
  }
  return path;
}

void StorageService::Register(httplib::Server& server) {
  if (!config_.folder.empty()) {
    server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      const std::string_view target = request.path;
      const std::optional<std::filesystem::path> path =
          target.starts_with('/') ? StorageKeyPath(config_.folder, target.substr(1)) : std::nullopt;
      if (!path) {
        response.status = 400;
        return;
      }
      const std::optional<std::string> bytes = ReadFile(*path);
      if (!bytes) {
        response.status = 404;
        return;
      }
      if (const auto headers = config_.headers.find(request.path); headers != config_.headers.end()) {
        for (const auto& [name, value] : headers->second) response.set_header(name, value);
      }
      response.set_content(*bytes, "application/octet-stream");
    });
  }
  if (!config_.uploadFolder.empty()) {
    server.Put(".*", [this](const httplib::Request& request, httplib::Response& response) {
      const std::string_view target = request.path;
      const std::string& prefix = config_.uploadPathPrefix;
      // Tested before the key, so a request outside the prefix gets 403 even when its key is
      // malformed; the prefix can then be cut off.
      if (!target.starts_with(prefix) || request.get_header_value(kAclHeader) != kRequiredAcl) {
        response.status = 403;
        return;
      }
      const std::string_view key = target.substr(prefix.size());
      const std::optional<std::filesystem::path> path = StorageKeyPath(config_.uploadFolder, key);
      if (!path) {
        response.status = 400;
        return;
      }
      if (!MakeUploadFolders(config_.uploadFolder, key) || !StoreFile(*path, request.body)) {
        response.status = 500;
      }
    });
  }
}
