#pragma once
// Child processes for the platform tests: the helper program beside the tests (or
// any program), with a pipe to its input and one from its output.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platformtest {

// The path of platform_test_helper, built with these tests.
std::string HelperPath();

class ChildProcess {
 public:
  // Starts the program with the arguments (argv[0] is the program) and the
  // current environment. Throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv);
  // Starts the test helper with the arguments.
  static ChildProcess Helper(const std::vector<std::string>& arguments);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess& operator=(ChildProcess&&) = delete;
  // Kills the child if it is still running and reaps it.
  ~ChildProcess();

  // The next line of output without its newline; nullopt at the end of the output
  // or when the deadline passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Everything until the output ends.
  std::string ReadAll();
  void Write(const std::string& bytes);
  void CloseInput();
  void Kill(int signal);
  // Waits for the end and returns the exit code, or 128 + signal number.
  int Wait();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
};

// Sets or unsets an environment variable for a scope and puts the old value back.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const std::string& name, const std::optional<std::string>& value);
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace platformtest
