// Stands in for the client in the tests of a helper program's lifetime: starts
// the program as its own child, as the client does, and stays until it is
// killed.
//
//   client_stand_in [--share-output | --stop-reading-after TEXT] PROGRAM ARGUMENTS...
//
// Prints "pid <the child's process ID>" first. The child's output (standard
// output and error) comes through a pipe that this program reads and copies to
// its own standard output, as the client reads the notices. With
// --share-output the child writes to this program's standard output itself,
// so that its output outlives this program. With --stop-reading-after, this
// program closes its end of the pipe after the first line that contains TEXT,
// and then only waits for the child.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Options {
  bool shareOutput = false;
  const char* stopReadingAfter = nullptr;
  char** program = nullptr;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "--share-output") == 0) {
    options.shareOutput = true;
    ++i;
  } else if (i + 1 < argc && std::strcmp(argv[i], "--stop-reading-after") == 0) {
    options.stopReadingAfter = argv[i + 1];
    i += 2;
  }
  options.program = argv + i;
  return i < argc;
}

// Copies whole lines of the child's output until it ends or a line holds `stopAfter`.
void CopyOutput(int output, const char* stopAfter) {
  std::string pending;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = read(output, chunk, sizeof(chunk))) > 0) {
    pending.append(chunk, static_cast<size_t>(got));
    size_t newline = 0;
    while ((newline = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, newline + 1);
      pending.erase(0, newline + 1);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      if (stopAfter != nullptr && line.find(stopAfter) != std::string::npos) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(
        stderr, "usage: client_stand_in [--share-output | --stop-reading-after TEXT] PROGRAM ARGUMENTS...\n");
    return 100;
  }
  int ends[2] = {-1, -1};
  if (!options.shareOutput && pipe2(ends, O_CLOEXEC) != 0) return 101;
  const pid_t child = fork();
  if (child < 0) return 102;
  if (child == 0) {
    if (!options.shareOutput) {
      dup2(ends[1], STDOUT_FILENO);
      dup2(ends[1], STDERR_FILENO);
    }
    execv(options.program[0], options.program);
    _exit(103);
  }
  std::printf("pid %d\n", static_cast<int>(child));
  std::fflush(stdout);
  if (!options.shareOutput) {
    close(ends[1]);
    CopyOutput(ends[0], options.stopReadingAfter);
    close(ends[0]);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Until the test kills it, as a client that outlives its helper would.
  for (;;) pause();
}
