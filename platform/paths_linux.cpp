#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace platform {
namespace {

// An environment variable that names an absolute path; relative values are
// ignored, as the XDG rules ask.
std::optional<std::filesystem::path> AbsolutePathFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path HomeDirectory() {
  if (auto home = AbsolutePathFromEnvironment("HOME")) return *home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

// $VARIABLE/leaf, else $HOME/fallback/leaf.
std::filesystem::path XdgDirectory(const char* variable, const char* fallback, const char* leaf) {
  auto base = AbsolutePathFromEnvironment(variable);
  return (base ? *base : HomeDirectory() / fallback) / leaf;
}

std::optional<std::filesystem::path> PrivateOrNothing(const std::filesystem::path& directory) {
  if (!EnsurePrivateDirectory(directory)) return std::nullopt;
  return directory;
}

// Creates the missing ancestors of the folder; an ancestor that exists is left
// as it is, since it may be shared (like /tmp).
bool CreateParents(const std::filesystem::path& directory) {
  std::filesystem::path partial;
  for (auto it = directory.begin(); it != directory.end(); ++it) {
    partial /= *it;
    if (std::next(it) == directory.end()) break;
    if (partial == partial.root_path()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// $XDG_RUNTIME_DIR/runtimeLeaf, else $XDG_CACHE_HOME/tovrane3/cacheLeaf: folders
// where no other user can create a name. A fixed name in a shared folder such as
// /tmp could be taken first by another user, who would lock the client out.
std::optional<std::filesystem::path> PrivateUserFolder(const char* runtimeLeaf, const char* cacheLeaf) {
  if (auto runtime = AbsolutePathFromEnvironment("XDG_RUNTIME_DIR")) {
    if (auto directory = PrivateOrNothing(*runtime / runtimeLeaf)) return directory;
  }
  return PrivateOrNothing(XdgDirectory("XDG_CACHE_HOME", ".cache", "tovrane3") / cacheLeaf);
}

}  // namespace

bool EnsurePrivateDirectory(const std::filesystem::path& directory) {
  if (directory.empty() || !CreateParents(directory)) return false;
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // Checked through a descriptor opened without following links, so that what
  // is checked and tightened is the folder itself and not a link put in its place.
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  errno = 0;
  bool ok = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
  if (ok && (info.st_mode & 07777) != 0700) ok = fchmod(fd, 0700) == 0;
  // Something of another kind or owner in the folder's place.
  if (!ok && errno == 0) errno = EPERM;
  const int error = errno;
  close(fd);
  errno = error;
  return ok;
}

std::optional<std::filesystem::path> PrivateRuntimeDirectory() {
  return PrivateUserFolder("tovrane3", "runtime");
}

std::optional<std::filesystem::path> PrivateTempDirectory() {
  return PrivateUserFolder("tovrane3-tmp", "tmp");
}

std::filesystem::path ConfigDirectory() {
  auto directory = XdgDirectory("XDG_CONFIG_HOME", ".config", "tovrane3");
  EnsurePrivateDirectory(directory);
  return directory;
}

std::filesystem::path ApplicationDataDirectory() {
  auto directory = XdgDirectory("XDG_DATA_HOME", ".local/share", "Tovrane3");
  EnsurePrivateDirectory(directory);
  return directory;
}

std::filesystem::path RunningExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace platform
