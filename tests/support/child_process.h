#pragma once
// Child processes for tests: any program, started from an argument vector and
// never through a shell, or the scripted child built beside the tests. Its
// output (standard output and error together, unless asked otherwise) comes
// back on a pipe or goes to a file; its input is the test's own or a pipe the
// test writes to.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tovtest {

// The path of the scripted child (tests/support/programs/scripted_child.cpp).
std::string ScriptedChildPath();

// Runs a program to its end and gives its output; its exit code goes to *exitCode
// (-1 when it did not end within a minute).
std::string RunToCompletion(const std::vector<std::string>& arguments, int* exitCode = nullptr);

// True once the process has ended: reaped here when it came to this process as
// an orphan (see PR_SET_CHILD_SUBREAPER), otherwise by its parent.
bool HasEnded(pid_t pid);

// How a child is started and what its standard streams are.
struct ChildOptions {
  // A pipe to its standard input (Write, CloseInput); else it reads the test's own.
  bool inputPipe = false;
  // Where its output goes instead of the pipe that ReadLine and ReadAll read.
  std::filesystem::path outputFile;
  // Its standard error goes to this file, or else with its output, or else
  // (errorWithOutput false) to the test's own.
  std::filesystem::path errorFile;
  bool errorWithOutput = true;
  // Started with a plain posix_spawn, as other programs start theirs: it stays in
  // the test's process group and receives every descriptor not marked
  // close-on-exec. Otherwise platform::Process starts it as the client starts
  // its children: the leader of a process group of its own, with no descriptor
  // but its standard streams.
  bool plainSpawn = false;
};

// Owned by the thread that started it.
class ChildProcess {
 public:
  // Starts the program (arguments[0]); throws std::runtime_error when it cannot
  // be started.
  explicit ChildProcess(const std::vector<std::string>& arguments, const ChildOptions& options = {});
  // Starts the scripted child with the arguments.
  static ChildProcess Scripted(const std::vector<std::string>& arguments);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the child (and its process group, when it leads one) if it still
  // runs, and reaps it: no test leaves one behind.
  ~ChildProcess();

  // The child as the client would hold it; throws std::logic_error for one
  // started with plainSpawn.
  platform::Process& Process();
  int OutputDescriptor() const { return output_.Get(); }

  // The next line of output without its newline; nullopt at the end of the
  // output or when the deadline passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Everything until the output ends (or the deadline passes).
  std::string ReadAll(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Writes the bytes to its input pipe; throws std::runtime_error when it cannot.
  void Write(const std::string& bytes);
  void CloseInput() { input_.Reset(); }

  // Sends the signal; nothing once the child has been reaped, since its number
  // may belong to another process by then.
  void Kill(int signalNumber);
  // Waits up to the time for the end: the exit code, or 128 plus the number of
  // the signal that ended it; nullopt while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds time = std::chrono::seconds(60));

 private:
  void SpawnPlain(const std::vector<std::string>& arguments, int input, int output, int error);
  // Reaps a plain child that has ended (with `block`, waits for it); true once reaped.
  bool ReapPlain(bool block);
  // Reads what arrives within the deadline; false at the end of the output.
  bool ReadMore(std::chrono::steady_clock::time_point deadline);

  std::optional<platform::Process> process_;
  pid_t plainId_ = -1;
  std::optional<int> plainExitCode_;
  platform::FileDescriptor input_;
  platform::FileDescriptor output_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace tovtest
