/*
 * Starts a program with posix_spawn, collects its output in one file, and polls for its exit or
 * for a port that accepts connections. The state that ties the methods together is status_: it
 * stays empty until WaitForExit has reaped the process. Signal and the destructor check it first,
 * because a reaped pid may already belong to another process.
 */
#include "tests/net/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/wait_for.h"

extern char** environ;

namespace nettest {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& outputFile) {
  std::vector<char*> arguments;
  // The pointers borrow the strings of argv, which outlive the spawn call. argv must hold at least
  // the program's path.
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // This must follow the open: both streams then share one file offset and do not overwrite each
  // other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The path is used as given, without a PATH search, and an error comes back as the result, not
  // in errno.
  const int result =
      posix_spawn(&pid_, arguments[0], &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  if (status_) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
}

void ChildProcess::Signal(int signalNumber) {
  if (!status_) kill(pid_, signalNumber);
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds time) {
  tovtest::WaitFor(
      [this] {
        int status = 0;
        // WNOHANG returns 0 while the process runs, so status_ stays empty and the polling goes
        // on. Once set, it also answers later calls.
        if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
      },
      time);
  return status_;
}

bool WaitUntilListening(int port, std::chrono::milliseconds time) {
  return tovtest::WaitFor(
      [port] {
        // Each attempt takes a new socket, as one whose connect failed cannot portably be used
        // again.
        const int socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected =
            connect(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(socketFd);
        return connected;
      },
      time, std::chrono::milliseconds(20));
}

}  // namespace nettest
