/*
 * Runs the relay as a child process and deals with it mostly through files in one folder. The
 * constructor writes the configuration and starts the program, and Port then waits for the port
 * file named there, so a test asks for the port before it connects. Storage files are written
 * straight into the folder the configuration names, and the request log and the output are read
 * from disk again on each call.
 */
#include "tests/relay/relay_process.h"

#include <fstream>
#include <sstream>

#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"
#include "encoding/json_text.h"

namespace relaytest {
namespace {

// A file that cannot be opened reads as empty, so a log that does not exist yet counts as no
// requests.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << stream.rdbuf();
  return bytes.str();
}

std::filesystem::path StoragePath(const std::filesystem::path& folder,
                                  std::string_view requestPath) {
  // Joining a folder with an absolute path would drop the folder, so the leading slash goes first:
  // "/a/b" becomes folder/a/b.
  return folder / std::filesystem::path(requestPath).relative_path();
}

}  // namespace

RelayProcess::RelayProcess(const Json::Value& extra)
    : folder_(tovtest::SandboxRoot() / "relay"),
      storageFolder_(folder_ / "storage"),
      uploadFolder_(folder_ / "uploads") {
  std::filesystem::create_directories(storageFolder_);
  Json::Value config = extra;
  // Set after the copy of `extra`, so these values win over members of the same name in it.
  config["listen_address"] = "127.0.0.1";
  // Port 0 lets the system choose a free port; the number comes back through the port file.
  config["web_server_port"] = 0;
  config["port_file"] = "relay.port";
  config["certificate_file"] = TOV_RELAY_CERTIFICATE_FILE;
  config["private_key_file"] = TOV_RELAY_PRIVATE_KEY_FILE;
  config["request_log_file"] = "requests.log";
  config["records_file"] = "records.jsonl";
  config["web_server_secret"] = kRelaySecret;
  config["storage_folder"] = storageFolder_.string();
  config["upload_folder"] = uploadFolder_.string();
  // The temporary stream closes at the end of this statement, so the configuration is complete on
  // disk before the process starts.
  std::ofstream(folder_ / "relay.json") << WriteCompactJson(config);
  process_ = std::make_unique<nettest::ChildProcess>(
      std::vector<std::string>{TOV_RELAY_PROGRAM, "--config", (folder_ / "relay.json").string()},
      folder_ / "relay.out");
}

int RelayProcess::Port() {
  // The port is remembered once read. After a failed wait it stays 0, and the next call waits
  // again.
  if (port_ == 0) {
    tovtest::WaitFor([this] { return std::filesystem::exists(folder_ / "relay.port"); },
                     std::chrono::seconds(20));
    std::ifstream(folder_ / "relay.port") >> port_;
  }
  return port_;
}

std::string RelayProcess::Certificate() { return ReadFile(TOV_RELAY_CERTIFICATE_PIN_FILE); }

void RelayProcess::PutStorageFile(std::string_view requestPath, const std::string& bytes) const {
  const std::filesystem::path path = StoragePath(storageFolder_, requestPath);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

void RelayProcess::RemoveStorageFile(std::string_view requestPath) const {
  std::filesystem::remove(StoragePath(storageFolder_, requestPath));
}

// The spaces around the needle make the target match whole: a search for "/a" counts neither
// "/a/b" nor "/a?x=1".
int RelayProcess::CountRequests(std::string_view method, std::string_view target) const {
  // Lines read "<time> <method> <target> <status>".
  const std::string needle = " " + std::string(method) + " " + std::string(target) + " ";
  std::istringstream lines(ReadFile(folder_ / "requests.log"));
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

std::string RelayProcess::Output() const { return ReadFile(folder_ / "relay.out"); }

}  // namespace relaytest
