// Where the debug output goes, seen from outside: a real program that logs, with
// its standard error on a pipe (as a desktop session's journal takes it) or on a
// terminal (a pseudo-terminal from openpty).

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/test_paths.h"

namespace {

enum class StandardError { Pipe, Terminal };

// The program's standard error from its start to its end.
std::string DebugOutputOf(StandardError kind, const std::vector<std::string>& environment) {
  platform::FileDescriptor readEnd;
  platform::FileDescriptor childEnd;
  if (kind == StandardError::Pipe) {
    EXPECT_EQ(platform::CreatePipe(readEnd, childEnd), 0);
  } else {
    int master = -1;
    int slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    readEnd.Reset(master);
    childEnd.Reset(slave);
  }
  platform::SpawnOptions options;
  options.arguments = {"/usr/bin/env", "-u", "TOV_DEBUG"};
  options.arguments.insert(options.arguments.end(), environment.begin(), environment.end());
  options.arguments.push_back(TOV_DEBUG_OUTPUT_CHILD);
  options.standardError = childEnd.Get();
  auto child = platform::Process::Spawn(options);
  EXPECT_TRUE(child.has_value());
  childEnd.Reset();
  if (!child) return "";
  EXPECT_TRUE(child->WaitForExit(std::chrono::seconds(30)));
  EXPECT_EQ(child->ExitCode(), 0);
  // The child has ended, so everything it wrote is waiting; a terminal whose other
  // side has gone reports the end as an error rather than as end of file.
  std::string output;
  char chunk[4096];
  pollfd entry{readEnd.Get(), POLLIN, 0};
  while (poll(&entry, 1, 0) > 0) {
    const ssize_t got = read(readEnd.Get(), chunk, sizeof(chunk));
    if (got <= 0) break;
    output.append(chunk, static_cast<size_t>(got));
  }
  return output;
}

TEST(DebugOutputTest, GoesToStandardErrorOnlyForATerminalOrWhenAskedFor) {
  struct Case {
    const char* name;
    StandardError standardError;
    std::vector<std::string> environment;
    bool written;
  };
  const Case cases[] = {
      {"a pipe", StandardError::Pipe, {}, false},
      {"a pipe, asked for", StandardError::Pipe, {"TOV_DEBUG=1"}, true},
      {"a pipe, switch off", StandardError::Pipe, {"TOV_DEBUG=0"}, false},
      {"a terminal", StandardError::Terminal, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = DebugOutputOf(c.standardError, c.environment);
    if (c.written) {
      EXPECT_NE(output.find("Connecting to 192.0.2.44"), std::string::npos) << output;
      EXPECT_NE(output.find(R"("ipAddress":"192.0.2.45")"), std::string::npos) << output;
    } else {
      EXPECT_EQ(output, "");
    }
  }
}

}  // namespace
