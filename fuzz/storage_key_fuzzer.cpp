// Maps fuzzed text as a storage key to a file under the relay's storage folders,
// an absolute one and a relative one given with a trailing "/". The property: a
// key that maps names a file strictly inside the folder, with no "." or ".." on
// the way, and the key is exactly the file's path from the folder, so that no two
// keys share a file; a key that does not map has a component that could leave
// the folder or is not a name.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "relay/storage_service.h"

namespace {

namespace fs = std::filesystem;

bool IsName(std::string_view component) {
  return !component.empty() && component != "." && component != ".." &&
         component.find('\0') == std::string_view::npos;
}

bool EveryComponentIsName(std::string_view key) {
  for (size_t start = 0; start <= key.size();) {
    const size_t end = std::min(key.find('/', start), key.size());
    if (!IsName(key.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

void CheckKey(const fs::path& folder, std::string_view key) {
  const std::optional<fs::path> path = StorageKeyPath(folder, key);
  if (!path) {
    if (!key.empty() && EveryComponentIsName(key)) std::abort();
    return;
  }
  if (key.empty() || !EveryComponentIsName(key)) std::abort();
  // Component by component: the folder's first, then one name for each of the
  // key's, and nothing else.
  const fs::path base = folder.lexically_normal();
  auto part = path->begin();
  for (const fs::path& component : base) {
    if (component.empty()) continue;
    if (part == path->end() || *part != component) std::abort();
    ++part;
  }
  fs::path rest;
  for (; part != path->end(); ++part) {
    if (part->empty() || *part == "." || *part == "..") std::abort();
    rest /= *part;
  }
  if (rest.empty() || rest.generic_string() != key) std::abort();
  if (path->lexically_normal() != *path) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view key(reinterpret_cast<const char*>(data), size);
  CheckKey("/srv/relay/storage", key);
  CheckKey("uploads/feedback/", key);
  return 0;
}
