/*
 * Starts child programs with standard output and error on one pipe and reads it against deadlines.
 * ReadMore moves bytes from the pipe into a buffer; ReadLine and ReadAll take from that buffer, so
 * what one leaves over is there for the next. RunToCompletion ties the steps together: start, read
 * to the end, then collect the exit code.
 */
#include "tests/support/process_helpers.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

namespace tovtest {

std::string ScriptedChildPath() { return TOV_SCRIPTED_CHILD; }

ChildWithOutput::ChildWithOutput(const std::vector<std::string>& arguments) {
  platform::FileDescriptor writeEnd;
  if (platform::CreatePipe(output_, writeEnd) != 0) throw std::runtime_error("pipe failed");
  platform::SpawnOptions options;
  options.arguments = arguments;
  options.standardOutput = writeEnd.Get();
  options.standardError = writeEnd.Get();
  int error = 0;
  auto spawned = platform::Process::Spawn(options, &error);
  if (!spawned) throw std::runtime_error("cannot start " + arguments.at(0) + ": " + std::to_string(error));
  process_.emplace(std::move(*spawned));
}

ChildWithOutput::~ChildWithOutput() {
  // Moving from an optional leaves it engaged, so a moved-from object gets past the first test.
  // The Id() test also guards the kill below, where 0 would signal the test's own process group.
  if (!process_ || process_->Id() <= 0 || process_->HasExited()) return;
  // The whole group: a child such as dbus-run-session leaves its own children behind.
  kill(-process_->Id(), SIGKILL);
  process_->Terminate();
  process_->WaitForExit(std::chrono::seconds(10));
}

ChildWithOutput ChildWithOutput::Scripted(const std::vector<std::string>& arguments) {
  std::vector<std::string> all{ScriptedChildPath()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return ChildWithOutput(all);
}

// Also returns false when the deadline passes, but then ended_ stays unset and a later call can
// read on. A read error counts as the end of the output.
bool ChildWithOutput::ReadMore(std::chrono::steady_clock::time_point deadline) {
  if (ended_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd entry{output_.Get(), POLLIN, 0};
  // Clamped to 0 because a negative timeout would make poll wait forever. With 0, data already in
  // the pipe is still read.
  if (poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) return false;
  char chunk[4096];
  ssize_t got = read(output_.Get(), chunk, sizeof(chunk));
  if (got <= 0) {
    ended_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(got));
  return true;
}

std::optional<std::string> ChildWithOutput::ReadLine(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    // A last line without a newline is not returned here; it stays in the buffer, where ReadAll
    // picks it up.
    if (!ReadMore(end)) return std::nullopt;
  }
}

std::string ChildWithOutput::ReadAll(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (ReadMore(end)) {
  }
  std::string all;
  all.swap(buffer_);
  return all;
}

std::string RunToCompletion(const std::vector<std::string>& arguments, int* exitCode) {
  ChildWithOutput child(arguments);
  // The output is read before waiting for the exit, since a child that fills the pipe blocks until
  // someone reads it.
  std::string output = child.ReadAll(std::chrono::seconds(60));
  const bool ended = child.Process().WaitForExit(std::chrono::seconds(10));
  if (exitCode != nullptr) *exitCode = ended ? child.Process().ExitCode().value_or(-1) : -1;
  return output;
}

}  // namespace tovtest
