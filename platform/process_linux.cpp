#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor that refers to the process itself rather than to its number, so
// that signals and waits cannot reach a later process that reuses the number.
// -1 where the kernel has no pidfd.
int OpenProcessDescriptor(pid_t id) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, id, 0));
#else
  (void)id;
  errno = ENOSYS;
  return -1;
#endif
}

int SendSignalThrough(int processDescriptor, int signalNumber) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(syscall(SYS_pidfd_send_signal, processDescriptor, signalNumber, nullptr, 0));
#else
  (void)processDescriptor;
  (void)signalNumber;
  errno = ENOSYS;
  return -1;
#endif
}

// poll() on one descriptor with a time-out that may be "infinite"; true when it
// became readable.
bool PollReadable(int fd, std::chrono::milliseconds timeout) {
  const bool forever = timeout >= std::chrono::milliseconds(std::numeric_limits<int>::max());
  const auto deadline = forever ? Clock::time_point::max() : Clock::now() + timeout;
  for (;;) {
    int waitMs = -1;
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      waitMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    pollfd entry{fd, POLLIN, 0};
    int ready = poll(&entry, 1, waitMs);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string ProcPath(pid_t id, const char* leaf) { return "/proc/" + std::to_string(id) + "/" + leaf; }

// The real and effective user of a process from /proc/<pid>/status.
bool ProcessBelongsToUs(pid_t id) {
  std::ifstream status(ProcPath(id, "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    long long realUid = -1;
    long long effectiveUid = -1;
    fields >> realUid >> effectiveUid;
    const auto us = static_cast<long long>(geteuid());
    return realUid == us && effectiveUid == us;
  }
  return false;
}

// The program path of a process; the kernel marks a replaced or removed file with
// " (deleted)", which is not part of the name.
std::optional<std::filesystem::path> ExecutableOf(pid_t id) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(ProcPath(id, "exe"), error);
  if (error) return std::nullopt;
  std::string text = target.string();
  static const std::string kDeleted = " (deleted)";
  if (text.size() > kDeleted.size() &&
      text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    text.resize(text.size() - kDeleted.size());
  }
  return std::filesystem::path(text);
}

bool IsUserProcessRunning(pid_t id, const std::filesystem::path& executable) {
  auto running = ExecutableOf(id);
  return running && *running == executable && ProcessBelongsToUs(id);
}

// Without a pidfd: a process has ended once /proc no longer lists it or lists it
// as a zombie.
bool HasEndedByProc(pid_t id) {
  std::ifstream stat(ProcPath(id, "stat"));
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
         text[close + 2] == 'X';
}

bool WaitByProc(pid_t id, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (!HasEndedByProc(id)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

int PrepareSpawn(const SpawnOptions& options, SpawnAttributes& spawn) {
  const int sources[3] = {options.standardInput, options.standardOutput, options.standardError};
  for (int target = 0; target < 3; ++target) {
    if (sources[target] < 0) continue;
    if (int error = posix_spawn_file_actions_adddup2(&spawn.actions, sources[target], target)) {
      return error;
    }
  }
  // Whatever a library opened without close-on-exec stays out of the child too.
  if (int error = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3)) return error;

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A session leader leads its group already, and may not be moved to another.
  if (options.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
  }
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&spawn.attributes, &none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&spawn.attributes, &all);
  return posix_spawnattr_setflags(&spawn.attributes, flags);
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int FileDescriptor::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int FileDescriptor::Reset(int fd) {
  int error = 0;
  if (fd_ >= 0 && close(fd_) != 0) error = errno;
  fd_ = fd;
  return error;
}

int CreatePipe(FileDescriptor& readEnd, FileDescriptor& writeEnd) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;
  readEnd.Reset(ends[0]);
  writeEnd.Reset(ends[1]);
  return 0;
}

int DuplicateDescriptor(const FileDescriptor& source, FileDescriptor& copy) {
  int fd = fcntl(source.Get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno;
  copy.Reset(fd);
  return 0;
}

int BytesAvailable(int fd, size_t& count) {
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) != 0) return errno;
  count = static_cast<size_t>(waiting);
  return 0;
}

int ReadAvailable(int fd, size_t count, std::string& bytes) {
  bytes.resize(count);
  size_t done = 0;
  while (done < count) {
    ssize_t got = read(fd, bytes.data() + done, count - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      bytes.resize(done);
      return error;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  bytes.resize(done);
  return 0;
}

std::optional<Process> Process::Spawn(const SpawnOptions& options, int* error) {
  auto fail = [error](int code) -> std::optional<Process> {
    if (error != nullptr) *error = code;
    return std::nullopt;
  };
  if (options.arguments.empty() || options.arguments[0].empty()) return fail(EINVAL);
  std::vector<char*> argv;
  for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  SpawnAttributes spawn;
  if (int code = PrepareSpawn(options, spawn)) return fail(code);
  pid_t id = -1;
  int code = 0;
  // A program file that was just written can still be open for writing in a
  // child that another thread forked in the meantime (until that child execs);
  // the kernel then refuses to run it for a moment.
  for (int attempt = 0; attempt < 10; ++attempt) {
    code = posix_spawnp(&id, argv[0], &spawn.actions, &spawn.attributes, argv.data(), environ);
    if (code != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (code != 0) return fail(code);
  Process process(id, FileDescriptor(OpenProcessDescriptor(id)));
  process.groupLeader_ = options.newSession || options.newProcessGroup;
  return process;
}

Process::Process(pid_t id, FileDescriptor exitDescriptor)
    : id_(id), exitDescriptor_(std::move(exitDescriptor)) {}

Process::Process(Process&& other) noexcept
    : id_(other.id_),
      groupLeader_(other.groupLeader_),
      exitDescriptor_(std::move(other.exitDescriptor_)),
      exitCode_(other.exitCode_) {
  other.id_ = -1;
}

Process::~Process() {
  if (id_ <= 0 || exitCode_ || Reap(false)) return;
  // The child outlives its owner (a browser, say): reap it when it ends so that it
  // does not linger as a zombie.
  const pid_t id = id_;
  try {
    std::thread([id] {
      int status = 0;
      while (waitpid(id, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until the client exits.
  }
}

bool Process::Reap(bool block) {
  if (exitCode_) return true;
  int status = 0;
  pid_t result;
  do {
    result = waitpid(id_, &status, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return false;
  if (result < 0) {
    // Someone reaped it for us (SIGCHLD ignored); the status is lost.
    exitCode_ = -1;
  } else if (WIFEXITED(status)) {
    exitCode_ = WEXITSTATUS(status);
  } else {
    exitCode_ = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  exitDescriptor_.Reset();
  return true;
}

bool Process::HasExited() { return Reap(false); }

bool Process::WaitForExit(std::chrono::milliseconds timeout) {
  if (Reap(false)) return true;
  if (exitDescriptor_.IsValid()) {
    return PollReadable(exitDescriptor_.Get(), timeout) && Reap(false);
  }
  const bool forever = timeout >= std::chrono::milliseconds(std::numeric_limits<int>::max());
  const auto deadline = forever ? Clock::time_point::max() : Clock::now() + timeout;
  while (!Reap(false)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int Process::SendBreak() {
  if (id_ <= 0 || exitCode_) return ESRCH;
  return kill(groupLeader_ ? -id_ : id_, SIGINT) == 0 ? 0 : errno;
}

int Process::Terminate() {
  if (id_ <= 0 || exitCode_) return ESRCH;
  return kill(id_, SIGKILL) == 0 ? 0 : errno;
}

std::vector<RunningProcess> ListUserProcesses() {
  std::vector<RunningProcess> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const pid_t id = static_cast<pid_t>(std::stol(name));
    if (id == self || !ProcessBelongsToUs(id)) continue;
    if (auto executable = ExecutableOf(id)) found.push_back({id, *executable});
  }
  closedir(proc);
  return found;
}

std::vector<pid_t> ProcessesRunningFile(const std::filesystem::path& path) {
  std::vector<pid_t> running;
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) return running;
  for (const auto& process : ListUserProcesses()) {
    struct stat image {};
    if (stat(ProcPath(process.id, "exe").c_str(), &image) == 0 && image.st_dev == file.st_dev &&
        image.st_ino == file.st_ino) {
      running.push_back(process.id);
    }
  }
  return running;
}

int KillUserProcess(pid_t id, const std::filesystem::path& executable, std::chrono::milliseconds wait) {
  FileDescriptor handle(OpenProcessDescriptor(id));
  if (!handle.IsValid() && errno == ESRCH) return ESRCH;
  // Checked after the descriptor was opened, so that the signal goes to the
  // process that was checked even if the number is reused in between.
  if (!IsUserProcessRunning(id, executable)) return ESRCH;
  if (handle.IsValid()) {
    if (SendSignalThrough(handle.Get(), SIGKILL) != 0) return errno;
    return PollReadable(handle.Get(), wait) ? 0 : ETIMEDOUT;
  }
  if (kill(id, SIGKILL) != 0) return errno;
  return WaitByProc(id, wait) ? 0 : ETIMEDOUT;
}

}  // namespace platform
