#pragma once
// The client program, tovrane3, as a user starts it: a real process of the
// test's sandbox, on the console (with --console once the program has a window
// of its own), its log lines and states on standard error (TOV_DEBUG), kept in a
// file that the test reads while it runs. Every whole-program test starts the
// client through here, so how it is started lives in one place.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"

namespace tovtest {

// The command that starts the client on the console.
std::vector<std::string> ClientCommand();

// The local proxy ports of a "connected" state.
struct ClientPorts {
  int socks = 0;
  int http = 0;
};

// Owned by the thread that started it.
class ClientProgram {
 public:
  // Starts the client; its home pages go to a browser that does nothing.
  ClientProgram();
  ClientProgram(const ClientProgram&) = delete;
  ClientProgram& operator=(const ClientProgram&) = delete;
  // Kills it if it still runs.
  ~ClientProgram();

  pid_t Id() { return process_->Process().Id(); }
  // Everything it printed so far.
  std::string Output() const;
  // How many of its lines so far contain the text.
  int CountLines(std::string_view text) const;
  // True as soon as `count` of its lines contain the text; false when the time
  // runs out first.
  bool WaitForLines(std::string_view text, int count, std::chrono::milliseconds time) const;
  // The ports of its last "connected" state, if it reached one.
  std::optional<ClientPorts> ConnectedPorts() const;
  // Waits for the next "connected" state after `seen` of them.
  std::optional<ClientPorts> WaitForConnected(int seen, std::chrono::milliseconds time) const;

  // SIGKILL, as a crash or the session's end would; waits for its end.
  void Kill();
  // SIGTERM, as the desktop asks a program to end; nullopt while it still runs
  // after the time, else its exit code.
  std::optional<int> Terminate(std::chrono::milliseconds time);
  void SendSignal(int signalNumber) { process_->Kill(signalNumber); }
  std::optional<int> Wait(std::chrono::milliseconds time) { return process_->Wait(time); }

 private:
  std::filesystem::path outputFile_;
  std::unique_ptr<ChildProcess> process_;
};

// The processes of the client's helpers: every process of the user whose
// program file lies in the client's private temporary folder.
std::vector<pid_t> HelperProcesses();

// True when nothing accepts connections on 127.0.0.1 at the port and a new
// listener may take it.
bool PortIsFree(int port);

}  // namespace tovtest
