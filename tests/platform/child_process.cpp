/*
 * Starts a program with pipes on its standard input and output, and reads, writes, signals and
 * reaps it. ReadLine and ReadAll share one buffer, so bytes read past a newline are kept for the
 * next call. A positive pid_ marks a child not yet reaped: Wait clears it, and the destructor
 * kills and reaps what is left. A separate scope class changes an environment variable, which
 * children started meanwhile inherit.
 */
#include "tests/platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace platformtest {

std::string HelperPath() { return TOV_PLATFORM_TEST_HELPER; }

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int toChild[2];
  int fromChild[2];
  // Close-on-exec keeps these descriptors out of spawned children; a stray copy of a write end
  // would hide the end of the stream from its reader. The dup2 copies on 0 and 1 do not carry the
  // flag.
  if (pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call; the list must end with a null
  // pointer.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends: with fromChild[1] still open here, reading output_ would
  // never reach the end.
  close(toChild[0]);
  close(fromChild[1]);
  input_ = toChild[1];
  output_ = fromChild[0];
  if (rc != 0) {
    // The destructor does not run for a constructor that throws, so the pipes are closed here.
    close(input_);
    close(output_);
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

ChildProcess ChildProcess::Helper(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{HelperPath()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return ChildProcess(argv);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), input_(other.input_), output_(other.output_), buffered_(std::move(other.buffered_)) {
  // The emptied source must neither kill the child nor close the descriptors that now belong to
  // this object.
  other.pid_ = -1;
  other.input_ = -1;
  other.output_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait();
  }
  if (input_ >= 0) close(input_);
  if (output_ >= 0) close(output_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds deadline) {
  // The end is fixed once, so partial lines and interrupted polls do not extend the wait.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (auto newline = buffered_.find('\n'); newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{output_, POLLIN, 0};
    int rc = poll(&ready, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t got = read(output_, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    // A last line without a newline is not returned here, but stays in buffered_, where ReadAll
    // finds it.
    if (got <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<size_t>(got));
  }
}

std::string ChildProcess::ReadAll() {
  char chunk[4096];
  while (true) {
    ssize_t got = read(output_, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    buffered_.append(chunk, static_cast<size_t>(got));
  }
  return std::move(buffered_);
}

void ChildProcess::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A pipe may take only part of the bytes; the loop goes on from done.
    ssize_t wrote = write(input_, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) throw std::runtime_error("write to child failed");
    done += static_cast<size_t>(wrote);
  }
}

void ChildProcess::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

void ChildProcess::Kill(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

int ChildProcess::Wait() {
  if (pid_ <= 0) throw std::logic_error("ChildProcess::Wait: no child");
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A child ended by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ScopedEnvironment::ScopedEnvironment(const std::string& name, const std::optional<std::string>& value)
    : name_(name) {
  // Copied at once, because setenv and unsetenv may invalidate the pointer from getenv.
  if (const char* old = std::getenv(name.c_str())) old_ = old;
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace platformtest
