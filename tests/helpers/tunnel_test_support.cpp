/*
 * Starts a relay and the tunnel-core program as child processes and gives tests the means to
 * connect one to the other. RelayWithSsh writes its configuration into its own folder, starts the
 * relay, and learns ports left at 0 from files that appear there. Its Entry() turns those ports,
 * the credentials and the pins into a server entry, which a TunnelCoreRun can take in its server
 * list. TunnelCoreRun then reads the child's output on demand, through a cursor that its waits
 * share and move forward. The relay has to be up before Entry() can fill in ports that were not
 * chosen beforehand.
 */
#include "tests/helpers/tunnel_test_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace helpertest {
namespace {

// A file that can't be opened gives an empty string and no error, so RequestLog() is simply empty
// until the log exists. Nothing is trimmed: a line break at the end of a pin file would become
// part of the pin.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream stream(path);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// The stream closes on return, so the text is written out before a child process that reads the
// file is started.
void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream stream(path, std::ios::trunc);
  stream << text;
}

// Gives 0 when the file doesn't appear within 20 seconds or holds no number. The callers keep 0 as
// "not known", so their next call waits again.
int WaitForPortFile(const std::filesystem::path& file) {
  if (!tovtest::WaitFor([&] { return std::filesystem::exists(file); }, std::chrono::seconds(20))) return 0;
  int port = 0;
  std::ifstream(file) >> port;
  return port;
}

std::vector<std::string> TunnelCoreArguments(const Json::Value& config,
                                             const std::optional<std::vector<ServerEntry>>& servers) {
  const std::filesystem::path folder = FreshFolder("tunnel-core");
  WriteText(folder / "tovrane.config", WriteCompactJson(config));
  std::vector<std::string> arguments = {"--config", (folder / "tovrane.config").string()};
  // A missing list and an empty one differ: only nullopt drops the --serverList flag.
  if (servers) {
    std::string lines;
    for (const ServerEntry& entry : *servers) lines += ServerEntryLine(entry) + "\n";
    WriteText(folder / "server_list.dat", lines);
    arguments.insert(arguments.end(), {"--serverList", (folder / "server_list.dat").string()});
  }
  return arguments;
}

std::vector<std::string> WithProgram(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), TOV_TUNNEL_CORE_PROGRAM);
  return arguments;
}

}  // namespace

std::vector<std::string> TunnelCoreCommandLine(const Json::Value& config,
                                               const std::optional<std::vector<ServerEntry>>& servers) {
  return WithProgram(TunnelCoreArguments(config, servers));
}

std::filesystem::path FreshFolder(const std::string& name) {
  static int count = 0;
  const std::filesystem::path folder = tovtest::SandboxRoot() / (name + "-" + std::to_string(++count));
  std::filesystem::create_directories(folder);
  return folder;
}

std::string ServerEntryLine(const ServerEntry& entry) { return Hexlify(entry.ToString()); }

Json::Value NormalConfig() {
  Json::Value config;
  config["ClientPlatform"] = "Windows";
  config["ClientVersion"] = "1";
  config["PropagationChannelId"] = "0011223344556677";
  config["SponsorId"] = "8899AABBCCDDEEFF";
  config["DataStoreDirectory"] = (tovtest::SandboxRoot() / "datastore").string();
  config["EgressRegion"] = "";
  config["LocalHttpProxyPort"] = 0;
  config["LocalSocksProxyPort"] = 0;
  config["EmitDiagnosticNotices"] = true;
  return config;
}

// Binding to port 0 makes the system choose a free port, and getsockname reads back which one it
// was. The socket is closed again so that the program under test can bind the number itself.
int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is stored in network byte order. Without the conversion, 8080 (0x1F90) would read as
  // 36895 (0x901F) on a little-endian machine.
  return ntohs(address.sin_port);
}

std::string RelaySshHostKeyPin() { return ReadText(TOV_RELAY_SSH_HOST_KEY_PIN_FILE); }
std::string RelayCertificatePin() { return ReadText(TOV_RELAY_CERTIFICATE_PIN_FILE); }

RelayWithSsh::RelayWithSsh(Options options) : options_(std::move(options)) {
  folder_ = tovtest::SandboxRoot() / ("relay-" + std::to_string(++count_));
  std::filesystem::create_directories(folder_);
  Json::Value config;
  config["listen_address"] = "127.0.0.1";
  config["web_server_port"] = options_.webPort;
  // WebPort(), SshPort() and RequestLog() look for these bare file names in folder_, so a name
  // changed here must change there too.
  config["port_file"] = "relay.port";
  config["certificate_file"] = TOV_RELAY_CERTIFICATE_FILE;
  config["private_key_file"] = TOV_RELAY_PRIVATE_KEY_FILE;
  config["request_log_file"] = "requests.log";
  config["records_file"] = "records.jsonl";
  config["web_server_secret"] = kSecret;
  // Without homepages the loop never runs, and the configuration gets no "handshake" key at all.
  for (const std::string& url : options_.homepages) config["handshake"]["homepages"].append(url);
  Json::Value& ssh = config["ssh"];
  ssh["port"] = options_.sshPort;
  ssh["port_file"] = "ssh.port";
  ssh["host_key_file"] = TOV_RELAY_SSH_HOST_KEY_FILE;
  ssh["username"] = options_.username;
  ssh["password"] = options_.password;
  // Runs last, so it can override any value set above. What it changes doesn't flow back into
  // options_, from which the port methods and Entry() take their values.
  if (options_.adjust) options_.adjust(config);
  WriteText(folder_ / "relay.json", WriteCompactJson(config));
  process_ = std::make_unique<tovtest::ChildWithOutput>(
      std::vector<std::string>{TOV_RELAY_PROGRAM, "--config", (folder_ / "relay.json").string()});
}

RelayWithSsh::~RelayWithSsh() = default;

// A port chosen by the caller is returned at once. Otherwise the first call may block for the port
// file, and the number found is stored in options_ for later calls.
int RelayWithSsh::WebPort() {
  if (options_.webPort == 0) options_.webPort = WaitForPortFile(folder_ / "relay.port");
  return options_.webPort;
}

int RelayWithSsh::SshPort() {
  if (options_.sshPort == 0) options_.sshPort = WaitForPortFile(folder_ / "ssh.port");
  return options_.sshPort;
}

// Waits after terminating, so that the process has had time to go before a test starts another
// relay on the same ports.
void RelayWithSsh::Kill() {
  process_->Process().Terminate();
  process_->Process().WaitForExit(std::chrono::seconds(10));
}

// Both ports are looked up first so that the copy carries real numbers instead of 0. A second
// relay built from it asks for the same ports, and entries made for the first one still fit.
RelayWithSsh::Options RelayWithSsh::SameOptions() {
  WebPort();
  SshPort();
  return options_;
}

// `output` is filled even when the result is nullopt. The two limits add up, so a call can take
// about 30 seconds.
std::optional<int> RelayWithSsh::WaitForExit(std::string& output) {
  output = process_->ReadAll(std::chrono::seconds(20));
  if (!process_->Process().WaitForExit(std::chrono::seconds(10))) return std::nullopt;
  return process_->Process().ExitCode();
}

std::string RelayWithSsh::RequestLog() const { return ReadText(folder_ / "requests.log"); }

// Can block while the ports are looked up. The secret, user name and password are the ones the
// constructor wrote into the relay's configuration.
ServerEntry RelayWithSsh::Entry() {
  ServerEntry entry;
  entry.ipAddress = "127.0.0.1";
  entry.region = "CA";
  entry.webServerPort = WebPort();
  entry.webServerSecret = kSecret;
  entry.webServerCertificate = RelayCertificatePin();
  entry.sshPort = SshPort();
  entry.sshUsername = options_.username;
  entry.sshPassword = options_.password;
  entry.sshHostKey = RelaySshHostKeyPin();
  entry.capabilities = {"SSH", "handshake"};
  return entry;
}

TunnelCoreRun::TunnelCoreRun(const Json::Value& config, const std::optional<std::vector<ServerEntry>>& servers)
    : TunnelCoreRun(TunnelCoreArguments(config, servers)) {}

TunnelCoreRun::TunnelCoreRun(const std::vector<std::string>& arguments) : child_(WithProgram(arguments)) {}

std::optional<Json::Value> TunnelCoreRun::NextNotice(std::chrono::steady_clock::time_point deadline) {
  while (next_ >= notices_.size()) {
    // Rounds down to whole milliseconds, so with less than one left the wait is over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const std::optional<std::string> line = child_.ReadLine(left);
    if (!line) return std::nullopt;
    lines_.push_back(*line);
    Json::Value notice;
    // Every line must be one notice: the client takes anything else for a crash report.
    if (!ParseJsonLenient(*line, notice) || !notice.isObject() || !notice["noticeType"].isString() ||
        !notice["timestamp"].isString() || !notice["data"].isObject()) {
      throw std::runtime_error("not a notice: " + *line);
    }
    notices_.push_back(notice);
  }
  return notices_[next_++];
}

// Notices of other types, or refused by the predicate, are passed over for good: waiting for B and
// then for an A that came earlier finds nothing.
std::optional<Json::Value> TunnelCoreRun::WaitForNotice(const std::string& type, std::chrono::milliseconds time,
                                                        const std::function<bool(const Json::Value&)>& predicate) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  while (const std::optional<Json::Value> notice = NextNotice(deadline)) {
    if ((*notice)["noticeType"].asString() == type && (!predicate || predicate((*notice)["data"]))) {
      return (*notice)["data"];
    }
  }
  return std::nullopt;
}

bool TunnelCoreRun::WaitForInfo(const std::string& text, std::chrono::milliseconds time) {
  return WaitForNotice("Info", time, [&](const Json::Value& data) {
           return data["message"].asString().find(text) != std::string::npos;
         }).has_value();
}

int TunnelCoreRun::ListeningPort(const std::string& type, int& port) {
  if (port != 0) return port;
  // Searches all stored notices, including those the cursor has passed, since an earlier wait may
  // have read over the port notice.
  for (const Json::Value& notice : notices_) {
    if (notice["noticeType"].asString() == type) return port = notice["data"]["port"].asInt();
  }
  // The cursor is put back after the wait, so asking for a port hides no notice from later waits.
  const size_t resume = next_;
  if (const std::optional<Json::Value> data = WaitForNotice(type)) port = (*data)["port"].asInt();
  next_ = resume;
  return port;
}

int TunnelCoreRun::SocksPort() { return ListeningPort("ListeningSocksProxyPort", socksPort_); }
int TunnelCoreRun::HttpPort() { return ListeningPort("ListeningHttpProxyPort", httpPort_); }

std::string TunnelCoreRun::Output() const {
  std::string text;
  for (const std::string& line : lines_) text += line + "\n";
  return text;
}

std::optional<int> TunnelCoreRun::WaitForExit(std::chrono::milliseconds time) {
  if (!child_.Process().WaitForExit(time)) return std::nullopt;
  // The rest of the output, for the notices and the failure messages.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Ends when no further line comes or five seconds are up. A line that isn't a notice throws here
  // too, even though the process has already exited.
  while (NextNotice(deadline)) {
  }
  return child_.Process().ExitCode();
}

}  // namespace helpertest
