#include "relay/storage_service.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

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

// Written beside the target and renamed over it, so that a reader never sees a
// part and two uploads of one name leave one of them whole. Files are 0600 in
// 0700 folders: uploads are the users' feedback.
bool StoreFile(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code error;
  const std::filesystem::path folder = path.parent_path();
  std::filesystem::create_directories(folder, error);
  if (error) return false;
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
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
      response.set_content(*bytes, "application/octet-stream");
    });
  }
  if (!config_.uploadFolder.empty()) {
    server.Put(".*", [this](const httplib::Request& request, httplib::Response& response) {
      const std::string_view target = request.path;
      const std::string& prefix = config_.uploadPathPrefix;
      if (!target.starts_with(prefix) || request.get_header_value(kAclHeader) != kRequiredAcl) {
        response.status = 403;
        return;
      }
      const std::optional<std::filesystem::path> path =
          StorageKeyPath(config_.uploadFolder, target.substr(prefix.size()));
      if (!path) {
        response.status = 400;
        return;
      }
      if (!StoreFile(*path, request.body)) response.status = 500;
    });
  }
}
