/*
 * Runs the tunnel-core program on a configuration written into the sandbox and reads its output as
 * JSON notices. The configuration becomes files and flags, the program path goes in front, and
 * constructing a TunnelCoreRun starts the child. Output is read only when a wait asks for it:
 * NextNotice takes a line, keeps it raw and parsed, and moves a cursor that the waits share. A
 * wait therefore uses up the notices it passes over, so tests must wait for events in the order
 * they arrive. Looking up a listening port is the exception, as it puts the cursor back.
 */
#include "tests/helpers/tunnel-core/tunnel_test_support.h"

#include <fstream>
#include <stdexcept>

#include "tests/support/sandbox.h"
#include "tests/support/test_paths.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace helpertest {
namespace {

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream stream(path, std::ios::trunc);
  stream << text;
}

// With nullopt the --serverList flag is left out altogether, while an empty vector still passes
// the flag, with an empty file behind it.
std::vector<std::string> TunnelCoreArguments(const Json::Value& config,
                                             const std::optional<std::vector<ServerEntry>>& servers) {
  const std::filesystem::path folder = FreshFolder("tunnel-core");
  WriteText(folder / "tovrane.config", WriteCompactJson(config));
  std::vector<std::string> arguments = {"--config", (folder / "tovrane.config").string()};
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
  // One counter serves all names, so asking for "a" and then "b" gives a-1 and b-2.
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
  // Unlike the numbered folder for the configuration, this path has no counter, so runs in the
  // same sandbox share one data store.
  config["DataStoreDirectory"] = (tovtest::SandboxRoot() / "datastore").string();
  config["EgressRegion"] = "";
  config["LocalHttpProxyPort"] = 0;
  config["LocalSocksProxyPort"] = 0;
  config["EmitDiagnosticNotices"] = true;
  return config;
}

TunnelCoreRun::TunnelCoreRun(const Json::Value& config,
                             const std::optional<std::vector<ServerEntry>>& servers)
    : TunnelCoreRun(TunnelCoreArguments(config, servers)) {}

TunnelCoreRun::TunnelCoreRun(const std::vector<std::string>& arguments) : child_(WithProgram(arguments)) {}

std::optional<Json::Value> TunnelCoreRun::NextNotice(std::chrono::steady_clock::time_point deadline) {
  // Notices already stored past the cursor are handed out first, without reading the child or
  // looking at the deadline.
  while (next_ >= notices_.size()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const std::optional<std::string> line = child_.ReadLine(left);
    if (!line) return std::nullopt;
    // Kept before the check below, so that Output() also shows a line that makes it throw.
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

std::optional<Json::Value> TunnelCoreRun::WaitForNotice(
    const std::string& type, std::chrono::milliseconds time,
    const std::function<bool(const Json::Value&)>& predicate) {
  // The deadline is fixed once, so notices that don't match can't stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + time;
  while (const std::optional<Json::Value> notice = NextNotice(deadline)) {
    if ((*notice)["noticeType"].asString() == type && (!predicate || predicate((*notice)["data"]))) {
      return (*notice)["data"];
    }
  }
  return std::nullopt;
}

bool TunnelCoreRun::WaitForInfo(const std::string& text, std::chrono::milliseconds time) {
  return WaitForNotice("Info", time,
                       [&](const Json::Value& data) {
                         return data["message"].asString().find(text) != std::string::npos;
                       })
      .has_value();
}

// `port` refers to the cached member, where 0 means not known yet. A wait that times out leaves it
// 0, and the next call searches again.
int TunnelCoreRun::ListeningPort(const std::string& type, int& port) {
  if (port != 0) return port;
  for (const Json::Value& notice : notices_) {
    if (notice["noticeType"].asString() == type) return port = notice["data"]["port"].asInt();
  }
  // With the cursor at 3 and the port notice arriving fifth, the wait moves the cursor to 5.
  // Setting it back to 3 lets later waits still see the fourth and fifth notices.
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
  // This leaves the cursor behind the last notice read, so a later WaitForNotice won't find
  // earlier ones; Notices() still holds them.
  while (NextNotice(deadline)) {
  }
  return child_.Process().ExitCode();
}

}  // namespace helpertest
