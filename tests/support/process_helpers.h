#pragma once
// Child processes for tests: the scripted child program built beside the tests,
// started with its output (standard output and error together) on a pipe.

#include <chrono>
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

// A started child and the read end of its output pipe.
class ChildWithOutput {
 public:
  // Starts the program (arguments[0]) as a process-group leader; throws
  // std::runtime_error when it cannot be started.
  explicit ChildWithOutput(const std::vector<std::string>& arguments);
  // Starts the scripted child with the arguments.
  static ChildWithOutput Scripted(const std::vector<std::string>& arguments);
  ChildWithOutput(ChildWithOutput&&) = default;
  ChildWithOutput& operator=(ChildWithOutput&&) = delete;
  ChildWithOutput(const ChildWithOutput&) = delete;
  ChildWithOutput& operator=(const ChildWithOutput&) = delete;
  // Kills the child if it still runs, and reaps it: no test leaves one behind.
  ~ChildWithOutput();

  platform::Process& Process() { return *process_; }
  int OutputDescriptor() const { return output_.Get(); }

  // The next line without its newline; nullopt at the end of the output or when
  // the deadline passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Everything until the output ends (or the deadline passes).
  std::string ReadAll(std::chrono::milliseconds deadline = std::chrono::seconds(30));

 private:
  // Reads what arrives within the deadline; false at the end of the output.
  bool ReadMore(std::chrono::steady_clock::time_point deadline);

  std::optional<platform::Process> process_;
  platform::FileDescriptor output_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace tovtest
