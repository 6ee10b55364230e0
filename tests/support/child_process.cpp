/*
 * Starts programs for the tests, passes bytes to and from them against deadlines, and ends and
 * reaps them. A child is held either in process_ or, after a plain spawn, by its number in
 * plainId_; signals, waits and the destructor branch on plainId_ being positive. Output gathers in
 * buffer_, which ReadMore fills and ReadLine and ReadAll drain, so calls to the two can be mixed
 * without losing bytes.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "tests/support/test_paths.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace tovtest {
namespace {

platform::FileDescriptor CreateFile(const std::filesystem::path& path) {
  platform::FileDescriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file.IsValid()) throw std::runtime_error("cannot write " + path.string());
  return file;
}

}  // namespace

std::string ScriptedChildPath() { return TOV_SCRIPTED_CHILD; }

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const ChildOptions& options) {
  if (arguments.empty()) throw std::runtime_error("no program to start");
  // The child's ends are locals of this constructor, while input_ and output_ stay with the
  // object. A write end kept open in the test would stop ReadMore from ever seeing the end of the
  // output.
  platform::FileDescriptor inputEnd;
  if (options.inputPipe && platform::CreatePipe(inputEnd, input_) != 0)
    throw std::runtime_error("pipe failed");
  platform::FileDescriptor outputEnd;
  if (!options.outputFile.empty()) {
    outputEnd = CreateFile(options.outputFile);
  } else if (platform::CreatePipe(output_, outputEnd) != 0) {
    throw std::runtime_error("pipe failed");
  }
  platform::FileDescriptor errorFile;
  if (!options.errorFile.empty()) errorFile = CreateFile(options.errorFile);
  // A file of its own wins over sharing the output; -1 means that no redirection is asked for.
  const int errorEnd = errorFile.IsValid() ? errorFile.Get() : options.errorWithOutput ? outputEnd.Get() : -1;
  if (options.plainSpawn) {
    SpawnPlain(arguments, inputEnd.Get(), outputEnd.Get(), errorEnd);
    return;
  }
  platform::SpawnOptions spawn;
  spawn.arguments = arguments;
  spawn.standardInput = inputEnd.Get();
  spawn.standardOutput = outputEnd.Get();
  spawn.standardError = errorEnd;
  int error = 0;
  auto spawned = platform::Process::Spawn(spawn, &error);
  if (!spawned) throw std::runtime_error("cannot start " + arguments[0] + ": " + std::to_string(error));
  process_.emplace(std::move(*spawned));
}

// The source's plainId_ becomes -1, since its destructor would otherwise kill and reap the child
// that now belongs to this object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::move(other.process_)),
      plainId_(std::exchange(other.plainId_, -1)),
      plainExitCode_(other.plainExitCode_),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      buffer_(std::move(other.buffer_)),
      ended_(other.ended_) {}

// The argv pointers borrow the strings of `arguments`, which outlive the spawn. There is no search
// along PATH, so arguments[0] must be a path. dup2 clears close-on-exec on the copies, so the
// standard streams survive the exec although a file from CreateFile is itself marked to close.
void ChildProcess::SpawnPlain(const std::vector<std::string>& arguments, int input, int output, int error) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  if (error >= 0) posix_spawn_file_actions_adddup2(&actions, error, STDERR_FILENO);
  const int result = posix_spawn(&plainId_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (result != 0) {
    plainId_ = -1;
    throw std::runtime_error("cannot start " + arguments[0] + ": " + std::to_string(result));
  }
}

ChildProcess::~ChildProcess() {
  if (plainId_ > 0) {
    // A child that has already ended is collected instead of signalled. The blocking call then
    // returns at once if the exit code is known, and otherwise waits for the kill to take effect.
    if (!ReapPlain(false)) kill(plainId_, SIGKILL);
    ReapPlain(true);
    return;
  }
  // The number must be positive before it is negated below: kill with 0 would signal the test's
  // own process group.
  if (!process_ || process_->Id() <= 0 || process_->HasExited()) return;
  // The whole group: a child such as dbus-run-session leaves its own children behind.
  kill(-process_->Id(), SIGKILL);
  process_->Terminate();
  process_->WaitForExit(std::chrono::seconds(10));
}

ChildProcess ChildProcess::Scripted(const std::vector<std::string>& arguments) {
  std::vector<std::string> all{ScriptedChildPath()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return ChildProcess(all);
}

platform::Process& ChildProcess::Process() {
  if (!process_) throw std::logic_error("a child started with plainSpawn has no platform::Process");
  return *process_;
}

// waitpid reports an ended child only once, so the code is kept in plainExitCode_ and later calls
// answer from it. Without `block`, a running child makes waitpid return 0, which gives false.
bool ChildProcess::ReapPlain(bool block) {
  if (plainExitCode_) return true;
  int status = 0;
  pid_t reaped;
  while ((reaped = waitpid(plainId_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (reaped != plainId_) return false;
  // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
  plainExitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

void ChildProcess::Kill(int signalNumber) {
  if (plainId_ > 0) {
    if (!ReapPlain(false)) kill(plainId_, signalNumber);
  } else if (!Process().HasExited()) {
    // Signals the one process, not its group as the destructor does.
    kill(Process().Id(), signalNumber);
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds time) {
  if (plainId_ > 0) {
    // The result of WaitFor can be dropped: plainExitCode_ stays empty until ReapPlain has
    // succeeded.
    WaitFor([this] { return ReapPlain(false); }, time);
    return plainExitCode_;
  }
  if (!Process().WaitForExit(time)) return std::nullopt;
  return Process().ExitCode();
}

// A pipe may take only part of the bytes, so the loop goes on from `done` until all are written.
void ChildProcess::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(input_.Get(), bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) throw std::runtime_error("writing to the child failed");
    done += static_cast<size_t>(wrote);
  }
}

// Appends at most one chunk to buffer_. False means a passed deadline, a failure or the end of the
// output; ended_ is set only when read gives nothing more or fails, so after a mere timeout a
// later call can still read. With the output in a file, output_ is not valid and the answer is
// false at once.
bool ChildProcess::ReadMore(std::chrono::steady_clock::time_point deadline) {
  if (ended_ || !output_.IsValid()) return false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{output_.Get(), POLLIN, 0};
    // A negative time would make poll wait forever, so a deadline 10 ms in the past becomes 0,
    // which still picks up data that is already there.
    const int ready = poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t got = read(output_.Get(), chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
    return true;
  }
}

// The buffer is searched before anything is read, since one chunk can hold several lines: "a\nb\n"
// gives "a" now and leaves "b\n" for the next call. A last line without a newline is not returned
// but stays in the buffer for ReadAll.
std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    if (!ReadMore(end)) return std::nullopt;
  }
}

std::string ChildProcess::ReadAll(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (ReadMore(end)) {
  }
  std::string all;
  // The swap empties buffer_, so nothing is returned twice; after a passed deadline this is the
  // part that has arrived so far.
  all.swap(buffer_);
  return all;
}

std::string RunToCompletion(const std::vector<std::string>& arguments, int* exitCode) {
  ChildProcess child(arguments);
  // Reading comes before waiting, because a child that fills the pipe blocks until someone reads
  // and would never end.
  std::string output = child.ReadAll(std::chrono::seconds(60));
  const std::optional<int> code = child.Wait(std::chrono::seconds(10));
  if (exitCode != nullptr) *exitCode = code.value_or(-1);
  return output;
}

bool HasEnded(pid_t pid) {
  // Succeeds only for an ended child of this process; for any other process waitpid fails and
  // /proc decides.
  if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // No stat entry means that the process is gone and has been reaped.
  if (!std::getline(stat, text)) return true;
  // The program name stands in parentheses and may itself contain ")", so the state is looked for
  // after the last one. Z marks a process that has ended but that its parent has not yet reaped.
  const size_t close = text.rfind(')');
  return close != std::string::npos && text.compare(close, 3, ") Z") == 0;
}

}  // namespace tovtest
