// A child process for the process tests. It carries out its arguments in order:
//   --line TEXT         prints TEXT and a newline on standard output
//   --error-line TEXT   the same on standard error
//   --ignore-sigint     ignores the console break from now on
//   --print-group       prints "group <process group> <process id>"
//   --print-session     prints "session <session> <process group> <process id>"
//   --print-stdin       prints "stdin <device>:<inode>" of its standard input
//   --print-fds         prints "fds <count of open descriptors>"
//   --read-line         reads a line from standard input, prints "read <line>"
//   --sleep-ms N        sleeps N milliseconds
//   --wait              waits until a signal ends it
//   --exit N            exits with code N (the default is 0)

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int CountOpenDescriptors() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(folder);
  return count - 1;  // the descriptor of the listing itself
}

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (option == "--line") {
      std::printf("%s\n", value);
      ++i;
    } else if (option == "--error-line") {
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", value);
      ++i;
    } else if (option == "--ignore-sigint") {
      signal(SIGINT, SIG_IGN);
    } else if (option == "--print-group") {
      std::printf("group %d %d\n", static_cast<int>(getpgrp()), static_cast<int>(getpid()));
    } else if (option == "--print-session") {
      std::printf("session %d %d %d\n", static_cast<int>(getsid(0)), static_cast<int>(getpgrp()),
                  static_cast<int>(getpid()));
    } else if (option == "--print-stdin") {
      struct stat info {};
      fstat(0, &info);
      std::printf("stdin %llu:%llu\n", static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    } else if (option == "--print-fds") {
      std::printf("fds %d\n", CountOpenDescriptors());
    } else if (option == "--read-line") {
      char line[1024] = "";
      if (std::fgets(line, sizeof(line), stdin) != nullptr) line[std::strcspn(line, "\n")] = '\0';
      std::printf("read %s\n", line);
    } else if (option == "--sleep-ms") {
      std::fflush(stdout);
      usleep(static_cast<useconds_t>(std::atoi(value)) * 1000);
      ++i;
    } else if (option == "--wait") {
      std::fflush(stdout);
      for (;;) pause();
    } else if (option == "--exit") {
      exitCode = std::atoi(value);
      ++i;
    } else {
      std::fprintf(stderr, "scripted_child: unknown option %s\n", option.c_str());
      return 100;
    }
    std::fflush(stdout);
  }
  return exitCode;
}
