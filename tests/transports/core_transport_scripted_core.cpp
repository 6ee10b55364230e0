// Stands in for the tunnel-core program in the transport's tests. It takes the
// program's command line (--config FILE [--serverList FILE]), appends that
// command line as one line to SCRIPT.runs, and then carries out the script named
// by the environment variable TOV_SCRIPTED_CORE_SCRIPT: for its Nth start the
// file SCRIPT.N when there is one, else SCRIPT. One command per line:
//   print TEXT      TEXT and a newline on standard output ("\n" in TEXT is a newline)
//   write TEXT      the same without the final newline
//   sleep MS        sleeps
//   await NAME      waits until the file NAME beside the script exists
//   at-break TEXT   on SIGINT, prints TEXT and a newline, then exits 0
//   ignore-break    ignores SIGINT from now on
//   wait            waits until a signal ends it
//   exit N          exits with code N
// At the end of the script it exits 0.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

char g_breakLine[4096];
size_t g_breakLineLength = 0;

extern "C" void OnBreak(int) {
  if (g_breakLineLength > 0) {
    ssize_t ignored = write(STDOUT_FILENO, g_breakLine, g_breakLineLength);
    (void)ignored;
  }
  _exit(0);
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

void Emit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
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

}  // namespace

int main(int argc, char** argv) {
  const char* scriptVariable = std::getenv("TOV_SCRIPTED_CORE_SCRIPT");
  if (scriptVariable == nullptr) {
    std::fprintf(stderr, "scripted core: TOV_SCRIPTED_CORE_SCRIPT is not set\n");
    return 3;
  }
  const fs::path script = scriptVariable;
  const int start = RecordStart(script, argc, argv);
  fs::path chosen = script.string() + "." + std::to_string(start);
  if (!fs::exists(chosen)) chosen = script;
  signal(SIGINT, OnBreak);

  std::ifstream commands(chosen);
  for (std::string line; std::getline(commands, line);) {
    const size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "print") {
      Emit(Unescape(argument) + "\n");
    } else if (command == "write") {
      Emit(Unescape(argument));
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argument.c_str())));
    } else if (command == "await") {
      while (!fs::exists(script.parent_path() / argument)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (command == "at-break") {
      const std::string text = Unescape(argument) + "\n";
      g_breakLineLength = text.copy(g_breakLine, sizeof(g_breakLine));
    } else if (command == "ignore-break") {
      signal(SIGINT, SIG_IGN);
    } else if (command == "wait") {
      for (;;) pause();
    } else if (command == "exit") {
      return std::atoi(argument.c_str());
    } else if (!command.empty()) {
      std::fprintf(stderr, "scripted core: unknown command %s\n", command.c_str());
      return 100;
    }
  }
  return 0;
}
