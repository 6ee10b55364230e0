#pragma once
// The tunnel-core program as the tunnel tests run it, with a configuration and
// server list written into the test's sandbox, its notices read line by line as
// the client reads them. The relay it meets is tovtest::RelayProcess.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/server_entry.h"
#include "tests/support/child_process.h"

namespace helpertest {

// The tunnel-core program started with a configuration and, unless `servers` is
// nullopt, a server list file.
class TunnelCoreRun {
 public:
  TunnelCoreRun(const Json::Value& config, const std::optional<std::vector<ServerEntry>>& servers);
  // Started with exactly these arguments after the program.
  explicit TunnelCoreRun(const std::vector<std::string>& arguments);
  TunnelCoreRun(const TunnelCoreRun&) = delete;
  TunnelCoreRun& operator=(const TunnelCoreRun&) = delete;

  // The next notice of the type (read from where the last wait stopped) for
  // which the predicate holds; nullopt when none comes in time.
  std::optional<Json::Value> WaitForNotice(
      const std::string& type, std::chrono::milliseconds time = std::chrono::seconds(40),
      const std::function<bool(const Json::Value&)>& predicate = nullptr);
  // The "Info" notice whose message contains the text.
  bool WaitForInfo(const std::string& text, std::chrono::milliseconds time = std::chrono::seconds(40));
  // The ports from the listening notices (waiting for them).
  int SocksPort();
  int HttpPort();
  // Every line so far, for failure messages.
  std::string Output() const;
  std::vector<Json::Value> Notices() const { return notices_; }

  platform::Process& Process() { return child_.Process(); }
  // Reads the rest of the output and waits for the end; the exit code.
  std::optional<int> WaitForExit(std::chrono::milliseconds time = std::chrono::seconds(30));

 private:
  std::optional<Json::Value> NextNotice(std::chrono::steady_clock::time_point deadline);
  int ListeningPort(const std::string& type, int& port);

  tovtest::ChildProcess child_;
  std::vector<std::string> lines_;
  std::vector<Json::Value> notices_;
  size_t next_ = 0;
  int socksPort_ = 0;
  int httpPort_ = 0;
};

// The program and its arguments as TunnelCoreRun starts it, for a test that
// starts it in some other way.
std::vector<std::string> TunnelCoreCommandLine(const Json::Value& config,
                                               const std::optional<std::vector<ServerEntry>>& servers);
// A configuration folder of its own in the sandbox for each call.
std::filesystem::path FreshFolder(const std::string& name);
// The line of an entry as the server list file holds it.
std::string ServerEntryLine(const ServerEntry& entry);
// A configuration as the client writes it for a normal run, data store in the sandbox.
Json::Value NormalConfig();

}  // namespace helpertest
