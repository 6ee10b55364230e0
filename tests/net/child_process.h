#pragma once
// A real child process for tests (tinyproxy, the relay): started from an argv,
// never through a shell, with its standard output and error written to a file.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nettest {

// Owned by the thread that made it.
class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& outputFile);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the process if it still runs, and reaps it.
  ~ChildProcess();

  void Signal(int signalNumber);
  // The wait status (as waitpid gives it) once the process has ended within the
  // time, else nullopt.
  std::optional<int> WaitForExit(std::chrono::milliseconds time);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits until a TCP connection to 127.0.0.1:port succeeds.
bool WaitUntilListening(int port, std::chrono::milliseconds time);

}  // namespace nettest
