#pragma once
// The relay program as tests run it: a real process on loopback whose
// configuration, logs and storage live in a folder of the test's sandbox.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <json/value.h>

#include "tests/net/child_process.h"

namespace relaytest {

// The secret every web API request must carry.
inline constexpr const char* kRelaySecret = "0123456789ABCDEF0123456789ABCDEF";

// Owned by the thread that made it.
class RelayProcess {
 public:
  // Starts the relay on a free port with storage and uploads in its folder; the
  // members of `extra` (a handshake, say) are added to its configuration.
  explicit RelayProcess(const Json::Value& extra = Json::Value(Json::objectValue));
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Waits until it listens; 0 when it did not come up.
  int Port();
  // The base64 DER of its certificate, the form a pin takes.
  static std::string Certificate();

  const std::filesystem::path& StorageFolder() const { return storageFolder_; }
  const std::filesystem::path& UploadFolder() const { return uploadFolder_; }
  // Puts a file where a GET of the request path finds it.
  void PutStorageFile(std::string_view requestPath, const std::string& bytes) const;
  void RemoveStorageFile(std::string_view requestPath) const;
  // How many requests with this method and target the relay answered so far.
  int CountRequests(std::string_view method, std::string_view target) const;
  std::string Output() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path storageFolder_;
  std::filesystem::path uploadFolder_;
  std::unique_ptr<nettest::ChildProcess> process_;
  int port_ = 0;
};

}  // namespace relaytest
