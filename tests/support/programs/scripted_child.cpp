// The child process of the tests: it does what it is told, for the tests of
// child processes and, as resource 131, in place of the tunnel-core program. It
// carries out its commands in order, given as its arguments ("--print hello
// --wait") or, when TOV_SCRIPTED_CHILD_SCRIPT names a script, one a line in
// that file ("print hello"):
//   print TEXT        prints TEXT and a newline on standard output
//   write TEXT        the same without the newline
//   print-error TEXT  TEXT and a newline on standard error
//   print-group       prints "group <process group> <process id>"
//   print-session     prints "session <session> <process group> <process id>"
//   print-stdin       prints "stdin <device>:<inode>" of its standard input
//   print-fds         prints "fds <count of open descriptors>"
//   read-line         reads a line from standard input, prints "read <line>"
//   sleep MS          sleeps MS milliseconds
//   await NAME        waits until the file NAME (beside the script) exists
//   at-break TEXT     on SIGINT, prints TEXT and a newline, then exits 0
//   ignore-break      ignores SIGINT from now on
//   wait              waits until a signal ends it
//   exit N            exits with code N (the default is 0)
// A script stands in for a program whose command line the test does not choose:
// each start appends that command line, tab separated, as one line to
// SCRIPT.runs and follows SCRIPT.N for its Nth start when there is one, else
// SCRIPT; "\n" in its TEXT is a newline, and a break ends it with code 0, as it
// ends the tunnel-core program.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Command {
  std::string name;
  std::string argument;
};

const std::set<std::string> kTakeAnArgument = {"print", "write",    "print-error", "sleep",
                                               "await", "at-break", "exit"};

char g_breakLine[4096];
size_t g_breakLineLength = 0;

extern "C" void OnBreak(int) {
  if (g_breakLineLength > 0) {
    ssize_t ignored = write(STDOUT_FILENO, g_breakLine, g_breakLineLength);
    (void)ignored;
  }
  _exit(0);
}

void EndOnBreak(const std::string& line) {
  g_breakLineLength = line.copy(g_breakLine, sizeof(g_breakLine));
  signal(SIGINT, OnBreak);
}

std::string Unescape(const std::string& text) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      result += '\n';
      ++i;
    } else {
      result += text[i];
    }
  }
  return result;
}

void Emit(FILE* stream, const std::string& text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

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

std::vector<Command> FromArguments(int argc, char** argv) {
  std::vector<Command> commands;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    Command command{option.rfind("--", 0) == 0 ? option.substr(2) : option, ""};
    if (kTakeAnArgument.count(command.name) && i + 1 < argc) command.argument = argv[++i];
    commands.push_back(command);
  }
  return commands;
}

std::vector<Command> FromScript(const fs::path& script) {
  std::vector<Command> commands;
  std::ifstream lines(script);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    commands.push_back(
        {line.substr(0, space), space == std::string::npos ? "" : Unescape(line.substr(space + 1))});
  }
  return commands;
}

// Records the command line and gives the number of this start, from 1.
int RecordStart(const fs::path& script, int argc, char** argv) {
  const fs::path runs = script.string() + ".runs";
  {
    std::ofstream out(runs, std::ios::app);
    for (int i = 0; i < argc; ++i) out << (i > 0 ? "\t" : "") << argv[i];
    out << "\n";
  }
  std::ifstream in(runs);
  int count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

fs::path ScriptOfThisStart(const fs::path& script, int argc, char** argv) {
  const fs::path numbered = script.string() + "." + std::to_string(RecordStart(script, argc, argv));
  return fs::exists(numbered) ? numbered : script;
}

// Carries out one command; the exit code when it ends the program.
std::optional<int> Carry(const Command& command, const fs::path& folder) {
  const std::string& name = command.name;
  if (name == "print") {
    Emit(stdout, command.argument + "\n");
  } else if (name == "write") {
    Emit(stdout, command.argument);
  } else if (name == "print-error") {
    Emit(stderr, command.argument + "\n");
  } else if (name == "print-group") {
    Emit(stdout, "group " + std::to_string(getpgrp()) + " " + std::to_string(getpid()) + "\n");
  } else if (name == "print-session") {
    Emit(stdout, "session " + std::to_string(getsid(0)) + " " + std::to_string(getpgrp()) + " " +
                     std::to_string(getpid()) + "\n");
  } else if (name == "print-stdin") {
    struct stat info {};
    fstat(STDIN_FILENO, &info);
    Emit(stdout, "stdin " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + "\n");
  } else if (name == "print-fds") {
    Emit(stdout, "fds " + std::to_string(CountOpenDescriptors()) + "\n");
  } else if (name == "read-line") {
    char line[1024] = "";
    if (std::fgets(line, sizeof(line), stdin) != nullptr) line[std::strcspn(line, "\n")] = '\0';
    Emit(stdout, std::string("read ") + line + "\n");
  } else if (name == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(command.argument.c_str())));
  } else if (name == "await") {
    while (!fs::exists(folder / command.argument)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } else if (name == "at-break") {
    EndOnBreak(command.argument + "\n");
  } else if (name == "ignore-break") {
    signal(SIGINT, SIG_IGN);
  } else if (name == "wait") {
    for (;;) pause();
  } else if (name == "exit") {
    return std::atoi(command.argument.c_str());
  } else {
    std::fprintf(stderr, "scripted_child: unknown command %s\n", name.c_str());
    return 100;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const char* script = std::getenv("TOV_SCRIPTED_CHILD_SCRIPT");
  const fs::path folder = script != nullptr ? fs::path(script).parent_path() : fs::path();
  if (script != nullptr) EndOnBreak("");
  const std::vector<Command> commands =
      script != nullptr ? FromScript(ScriptOfThisStart(script, argc, argv)) : FromArguments(argc, argv);
  for (const Command& command : commands) {
    if (const std::optional<int> exitCode = Carry(command, folder)) return *exitCode;
  }
  return 0;
}
