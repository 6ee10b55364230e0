#pragma once
// The relay's cloud storage, in the manner of S3, on the web API's HTTPS port:
//   GET <key>                   the file <storage folder>/<key>, with the headers
//                               configured for its path; 404 when there is none
//   PUT <upload prefix><name>   stores the body as <upload folder>/<name>, only
//                               with "x-amz-acl: bucket-owner-full-control" (403
//                               without it or outside the prefix)
// Keys are paths of names: a component that is empty, "." or ".." is refused with
// 400, so nothing outside the two folders is read or written. Uploads are never
// served back. Handlers run on the HTTP server's threads.

#include <filesystem>
#include <optional>
#include <string_view>

#include "relay/relay_config.h"

namespace httplib {
class Server;
}

// The file a key names under the folder; nullopt for a key that could leave it.
// May be called from any thread.
std::optional<std::filesystem::path> StorageKeyPath(const std::filesystem::path& folder,
                                                    std::string_view key);

class StorageService {
 public:
  // Nothing is owned; the configuration outlives the server.
  explicit StorageService(const StorageConfig& config) : config_(config) {}
  StorageService(const StorageService&) = delete;
  StorageService& operator=(const StorageService&) = delete;

  // Adds the GET and PUT routes, behind any registered before.
  void Register(httplib::Server& server);

 private:
  const StorageConfig& config_;
};
