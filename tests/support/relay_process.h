#pragma once
// The relay program as tests run it: a real process on loopback serving its web
// API with the cloud storage, and its SSH endpoint, whose configuration, logs and
// storage live in a folder of its own in the test's sandbox.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/value.h>

#include "common/server_entry.h"
#include "tests/support/child_process.h"

namespace tovtest {

// The secret every web API request must carry.
inline constexpr const char* kRelaySecret = "0123456789ABCDEF0123456789ABCDEF";
// The keyword of its meek cookies' mask.
inline constexpr const char* kRelayMeekObfuscatedKey = "meek-keyword-for-tests";

// What its handshake answers unless told otherwise: one home page.
Json::Value DefaultRelayHandshake();

struct RelayOptions {
  std::string listenAddress = "127.0.0.1";
  int webPort = 0;  // 0: one the system picks
  int sshPort = 0;
  // The obfuscated SSH endpoint's keyword; empty: the relay serves none.
  std::string obfuscatedKeyword;
  int obfuscatedPort = 0;
  // How long it holds a connection it does not recognise, least and most.
  std::pair<int, int> probeCloseMilliseconds{300, 900};
  // A command the relay is started through (for example one that puts it in a
  // network namespace); empty: started directly.
  std::vector<std::string> launcher;
  // The one SSH login it accepts.
  std::string username = "tunnel-user";
  std::string password = "tunnel-password-1";
  // The handshake's session values (home pages, an upgrade, ...).
  Json::Value handshake = DefaultRelayHandshake();
  // Changes the configuration last, before it is written (for tests of bad ones).
  std::function<void(Json::Value&)> adjust;
};

// Owned by the thread that made it.
class RelayProcess {
 public:
  explicit RelayProcess(RelayOptions options);
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // The web API's port and the SSH port once it listens (it writes them to port
  // files then); 0 when it did not come up.
  int Port();
  int SshPort();
  // 0 also when it serves no obfuscated SSH.
  int ObfuscatedSshPort();
  // Its meek endpoint's port (plain HTTP and HTTPS on one port).
  int MeekPort();
  // The options with the ports it listens on, for a start again on the same ports.
  RelayOptions SameOptions();
  // Kills it at once, as a crash would.
  void Kill();
  ChildProcess& Process() { return *process_; }

  // The base64 DER of its certificate and the base64 of its SSH host key's
  // public blob: the forms the pins of a server entry take.
  static std::string Certificate();
  static std::string SshHostKey();
  // The base64 of its meek cookie key's public half.
  static std::string MeekCookiePublicKey();
  // The server entry of this relay, pinned to its certificate and host key;
  // with "OSSH" first when it serves obfuscated SSH.
  ServerEntry Entry();
  // That entry offering the capabilities, with its meek port and keys.
  ServerEntry MeekEntry(std::vector<std::string> capabilities);

  const std::filesystem::path& Folder() const { return folder_; }
  std::filesystem::path StorageFolder() const { return folder_ / "storage"; }
  std::filesystem::path UploadFolder() const { return folder_ / "uploads"; }
  // Puts a file where a GET of the request path finds it.
  void PutStorageFile(std::string_view requestPath, const std::string& bytes) const;
  void RemoveStorageFile(std::string_view requestPath) const;

  // What it printed, standard output and error together.
  std::string Output() const;
  // One line per request its web API answered: "<time> <method> <target> <status>".
  std::string RequestLog() const;
  // How many requests with this method and target it answered so far.
  int CountRequests(std::string_view method, std::string_view target) const;
  // What its web API recorded of each request it served.
  std::vector<Json::Value> Records() const;

 private:
  int PortOf(const char* portFile, int& port);

  RelayOptions options_;
  std::filesystem::path folder_;
  std::unique_ptr<ChildProcess> process_;
  int webPort_ = 0;
  int sshPort_ = 0;
  int obfuscatedPort_ = 0;
  int meekPort_ = 0;
  static inline int count_ = 0;
};

}  // namespace tovtest
