#pragma once
// Child processes and pipes: programs are started from an argument vector (never
// through a shell), each as the leader of its own process group (or session) so
// that a break can reach it and everything it started; their output comes back
// through a pipe.
// Also the search of the user's running processes by executable.
//
// Error results are errno values; 0 means success.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A file descriptor owned by one object; closed when the owner goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Reset(); }

  int Get() const { return fd_; }
  bool IsValid() const { return fd_ >= 0; }
  int Release();
  // Closes the descriptor held (if any); 0 or the error of close().
  int Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Makes a pipe whose two ends are closed on exec, so that a child receives an end
// only where it is handed one explicitly. 0 or an error.
int CreatePipe(FileDescriptor& readEnd, FileDescriptor& writeEnd);

// Duplicates a descriptor (closed on exec as well). 0 or an error.
int DuplicateDescriptor(const FileDescriptor& source, FileDescriptor& copy);

// How many bytes can be read from a pipe without blocking, without reading them.
// 0 or an error.
int BytesAvailable(int fd, size_t& count);

// Reads up to `count` bytes that are waiting; 0 or an error. `bytes` receives what
// was read (less than asked only at the end of the pipe).
int ReadAvailable(int fd, size_t count, std::string& bytes);

// What a child is started with.
struct SpawnOptions {
  // The program and its arguments; the program is looked up in PATH when it has
  // no slash.
  std::vector<std::string> arguments;
  // Descriptors that become the child's standard input, output and error; -1
  // leaves the client's own in place.
  int standardInput = -1;
  int standardOutput = -1;
  int standardError = -1;
  // The leader of a new process group, so that a break reaches only this child
  // and what it starts.
  bool newProcessGroup = true;
  // The leader of a new session (and so of a new group, whatever newProcessGroup
  // says), without the client's terminal: for programs of the user's own, such as
  // the browser, which the terminal's Ctrl+C or hang-up must not end with the client.
  bool newSession = false;
};

// A child process of this process. Owned by the thread that started it, which
// alone calls its operations. Waiting reaps the child; after that, nothing is
// sent to its process ID again, since the number may belong to another process.
class Process {
 public:
  // Starts the child. No other descriptor of the client reaches it; signal
  // handlers and the signal mask are reset to the defaults in it.
  // Returns nullopt and sets *error when it cannot be started.
  static std::optional<Process> Spawn(const SpawnOptions& options, int* error = nullptr);

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Does not stop the child: a child still running is reaped when it ends.
  ~Process();

  pid_t Id() const { return id_; }

  // True once the child has ended (without waiting).
  bool HasExited();
  // Waits up to the time-out for the end; true when the child has ended.
  bool WaitForExit(std::chrono::milliseconds timeout);
  // The exit status once the child has ended: the exit code, or 128 plus the
  // number of the signal that ended it.
  std::optional<int> ExitCode() const { return exitCode_; }

  // The console break: SIGINT to the child's process group. 0 or an error
  // (ESRCH once the child has been reaped).
  int SendBreak();
  // Forced termination: SIGKILL to the child. 0 or an error.
  int Terminate();

  // A descriptor that becomes readable when the child ends (-1 when the system
  // offers none); for waiting on the child together with other descriptors.
  int ExitDescriptor() const { return exitDescriptor_.Get(); }

 private:
  Process(pid_t id, FileDescriptor exitDescriptor);
  // Reaps the child if it has ended; with `block`, waits for it.
  bool Reap(bool block);

  pid_t id_ = -1;
  bool groupLeader_ = true;
  FileDescriptor exitDescriptor_;
  std::optional<int> exitCode_;
};

// A running process of the calling user, found in /proc.
struct RunningProcess {
  pid_t id = 0;
  // The program file it runs; when the file has been replaced or removed since,
  // this is still the path it was started from.
  std::filesystem::path executable;
};

// The processes whose real and effective user are the caller's, this process
// excluded. Processes of other users are never listed.
std::vector<RunningProcess> ListUserProcesses();

// The user's processes whose program is the file now at `path` (the same file,
// not merely the same name).
std::vector<pid_t> ProcessesRunningFile(const std::filesystem::path& path);

// Kills a process of the user that is not necessarily a child: checks that the
// process ID still runs `executable`, sends SIGKILL and waits up to `wait` for it
// to end. 0, ESRCH when it is gone or runs something else, ETIMEDOUT when it
// outlived the wait, or another error.
int KillUserProcess(pid_t id, const std::filesystem::path& executable, std::chrono::milliseconds wait);

}  // namespace platform
