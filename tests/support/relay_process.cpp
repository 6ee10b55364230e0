/*
 * Runs the relay program as a child process and describes it to the code under test. The
 * constructor writes a JSON configuration into a folder in the sandbox and starts the program; the
 * ports are read later from files in that folder, when first asked for. Server entries combine
 * those ports with the options the configuration was built from, so both sides agree on
 * credentials and keys. Output, request log and records are read afresh from the folder on each
 * call.
 */
#include "tests/support/relay_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_for.h"
#include "encoding/json_text.h"

namespace tovtest {
namespace {

// relative_path drops the leading slash: "/a/b" becomes folder/a/b. Joined as it stands, an
// absolute path would replace the folder altogether.
std::filesystem::path StoragePath(const std::filesystem::path& folder, std::string_view requestPath) {
  return folder / std::filesystem::path(requestPath).relative_path();
}

// Every file it writes is in its folder; relative names are taken from there.
Json::Value Configuration(const RelayOptions& options, const std::filesystem::path& folder) {
  Json::Value config;
  config["listen_address"] = options.listenAddress;
  config["web_server_port"] = options.webPort;
  config["port_file"] = "relay.port";
  config["certificate_file"] = TOV_RELAY_CERTIFICATE_FILE;
  config["private_key_file"] = TOV_RELAY_PRIVATE_KEY_FILE;
  config["request_log_file"] = "requests.log";
  config["records_file"] = "records.jsonl";
  config["web_server_secret"] = kRelaySecret;
  config["storage_folder"] = (folder / "storage").string();
  config["upload_folder"] = (folder / "uploads").string();
  config["handshake"] = options.handshake;
  Json::Value& ssh = config["ssh"];
  ssh["port"] = options.sshPort;
  ssh["port_file"] = "ssh.port";
  ssh["host_key_file"] = TOV_RELAY_SSH_HOST_KEY_FILE;
  ssh["username"] = options.username;
  ssh["password"] = options.password;
  if (!options.obfuscatedKeyword.empty()) {
    Json::Value& obfuscated = ssh["obfuscated"];
    obfuscated["port"] = options.obfuscatedPort;
    obfuscated["port_file"] = "ossh.port";
    obfuscated["keyword"] = options.obfuscatedKeyword;
    // The pair is written as an array of two numbers, first then second.
    obfuscated["probe_close_milliseconds"].append(options.probeCloseMilliseconds.first);
    obfuscated["probe_close_milliseconds"].append(options.probeCloseMilliseconds.second);
  }
  Json::Value& meek = config["meek"];
  meek["port_file"] = "meek.port";
  meek["cookie_private_key_file"] = TOV_RELAY_MEEK_PRIVATE_KEY_FILE;
  meek["obfuscated_key"] = kRelayMeekObfuscatedKey;
  // Runs last, so a test can override or remove anything set above.
  if (options.adjust) options.adjust(config);
  return config;
}

}  // namespace

Json::Value DefaultRelayHandshake() {
  Json::Value handshake;
  handshake["homepages"].append("https://home.example/welcome");
  return handshake;
}

// Returns without waiting for the relay to be ready; the port functions do the waiting.
RelayProcess::RelayProcess(RelayOptions options)
    : options_(std::move(options)), folder_(SandboxRoot() / ("relay-" + std::to_string(++count_))) {
  // Has to come before relay.json is written, because an ofstream creates no folders.
  std::filesystem::create_directories(StorageFolder());
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the program starts.
  std::ofstream(folder_ / "relay.json") << WriteCompactJson(Configuration(options_, folder_));
  ChildOptions output;
  output.outputFile = folder_ / "relay.out";
  // The launcher's words go in front of the relay's own command line; with an empty launcher the
  // relay is started directly.
  std::vector<std::string> command = options_.launcher;
  command.insert(command.end(), {TOV_RELAY_PROGRAM, "--config", (folder_ / "relay.json").string()});
  process_ = std::make_unique<ChildProcess>(command, output);
}

// The caller's member serves as a cache in which 0 means not yet known. If the file does not
// appear within 20 seconds the result is 0, and the next call waits again.
int RelayProcess::PortOf(const char* portFile, int& port) {
  if (port == 0 &&
      WaitFor([&] { return std::filesystem::exists(folder_ / portFile); }, std::chrono::seconds(20))) {
    std::ifstream(folder_ / portFile) >> port;
  }
  return port;
}

int RelayProcess::Port() { return PortOf("relay.port", webPort_); }
int RelayProcess::SshPort() { return PortOf("ssh.port", sshPort_); }
int RelayProcess::ObfuscatedSshPort() {
  // Without a keyword the relay is not told to write ossh.port, so waiting for it would only use
  // up the 20 seconds.
  return options_.obfuscatedKeyword.empty() ? 0 : PortOf("ossh.port", obfuscatedPort_);
}
int RelayProcess::MeekPort() { return PortOf("meek.port", meekPort_); }

// Puts the ports the relay reported in place of the configured ones, so that a relay built from
// the result is told to use the same ports. The meek port is not carried over.
RelayOptions RelayProcess::SameOptions() {
  RelayOptions same = options_;
  same.webPort = Port();
  same.sshPort = SshPort();
  same.obfuscatedPort = ObfuscatedSshPort();
  return same;
}

void RelayProcess::Kill() {
  process_->Kill(SIGKILL);
  process_->Wait(std::chrono::seconds(10));
}

std::string RelayProcess::Certificate() { return ReadFile(TOV_RELAY_CERTIFICATE_PIN_FILE); }
std::string RelayProcess::SshHostKey() { return ReadFile(TOV_RELAY_SSH_HOST_KEY_PIN_FILE); }

// May block, since it asks for the ports and so waits for the relay to write its port files.
ServerEntry RelayProcess::Entry() {
  ServerEntry entry;
  entry.ipAddress = options_.listenAddress;
  entry.region = "CA";
  entry.webServerPort = Port();
  entry.webServerSecret = kRelaySecret;
  entry.webServerCertificate = Certificate();
  entry.sshPort = SshPort();
  entry.sshUsername = options_.username;
  entry.sshPassword = options_.password;
  entry.sshHostKey = SshHostKey();
  entry.capabilities = {"SSH", "handshake"};
  if (!options_.obfuscatedKeyword.empty()) {
    // Inserted at the front, which gives "OSSH", "SSH", "handshake" in that order.
    entry.capabilities.insert(entry.capabilities.begin(), "OSSH");
    entry.sshObfuscatedPort = ObfuscatedSshPort();
    entry.sshObfuscatedKey = options_.obfuscatedKeyword;
  }
  return entry;
}

std::string RelayProcess::MeekCookiePublicKey() {
  std::string key = ReadFile(TOV_RELAY_MEEK_PUBLIC_KEY_FILE);
  // Removes the newlines of the key file, so that the entry holds the bare key text.
  std::erase(key, '\n');
  return key;
}

// The given capabilities replace those from Entry rather than adding to them, while its SSH fields
// stay filled in.
ServerEntry RelayProcess::MeekEntry(std::vector<std::string> capabilities) {
  ServerEntry entry = Entry();
  entry.capabilities = std::move(capabilities);
  entry.meekServerPort = MeekPort();
  entry.meekCookieEncryptionPublicKey = MeekCookiePublicKey();
  entry.meekObfuscatedKey = kRelayMeekObfuscatedKey;
  return entry;
}

// Replaces a file already stored under that path, and makes the folders in between as needed.
void RelayProcess::PutStorageFile(std::string_view requestPath, const std::string& bytes) const {
  const std::filesystem::path path = StoragePath(StorageFolder(), requestPath);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Removing a file that does not exist is not an error.
void RelayProcess::RemoveStorageFile(std::string_view requestPath) const {
  std::filesystem::remove(StoragePath(StorageFolder(), requestPath));
}

std::string RelayProcess::Output() const { return ReadFile(folder_ / "relay.out"); }
std::string RelayProcess::RequestLog() const { return ReadFile(folder_ / "requests.log"); }

int RelayProcess::CountRequests(std::string_view method, std::string_view target) const {
  // The spaces on both sides make the target match as a whole: " GET /a " is not found in a line
  // with "GET /ab" or "GET /a?x=1". A line counts once at most.
  const std::string needle = " " + std::string(method) + " " + std::string(target) + " ";
  std::istringstream lines(RequestLog());
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

std::vector<Json::Value> RelayProcess::Records() const {
  std::vector<Json::Value> records;
  std::istringstream lines(ReadFile(folder_ / "records.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    Json::Value record;
    // A line that does not parse fails the test but still adds a record, so positions in the
    // result keep matching the lines of the file.
    EXPECT_TRUE(ParseJsonLenient(line, record)) << line;
    records.push_back(record);
  }
  return records;
}

}  // namespace tovtest
