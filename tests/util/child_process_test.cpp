/*
 * Runs real scripted children to check how they are stopped and how their standard streams are
 * connected. The stop cases tell from the exit code which step ended the child. The pipe case acts
 * as the parent throughout: it hands over the child's ends, drops its own copies, writes, waits,
 * and then reads to the end.
 */
#include "util/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StopProcessTest, BreakFirstThenTermination) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool endedBefore;
    int exitCode;
  };
  // An end by signal is reported as 128 plus its number: 130 for SIGINT, 137 for SIGKILL. A child
  // that had already ended keeps its own code, here 4.
  const Case cases[] = {
      {"ends on the break", {"--print", "ready", "--wait"}, false, 128 + SIGINT},
      {"ignores the break", {"--ignore-break", "--print", "ready", "--wait"}, false, 128 + SIGKILL},
      {"already gone", {"--print", "ready", "--exit", "4"}, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = tovtest::ChildProcess::Scripted(c.arguments);
    // Waiting for this line matters because --ignore-break comes before --print; a break sent
    // earlier could hit a child not yet ignoring it.
    ASSERT_EQ(child.ReadLine(), "ready");
    if (c.endedBefore) {
      ASSERT_TRUE(child.Process().WaitForExit(10s));
    }
    tovtest::LogLines log;
    StopProcess(child.Process());
    EXPECT_TRUE(child.Process().HasExited());
    EXPECT_EQ(child.Process().ExitCode(), c.exitCode);
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(CreateSubprocessPipesTest, TheChildsInputOutputAndErrorTravelThroughThePipes) {
  SubprocessPipes pipes;
  ASSERT_TRUE(CreateSubprocessPipes(pipes));
  platform::SpawnOptions options;
  options.arguments = {
      tovtest::ScriptedChildPath(), "--read-line", "--print-error", "to error", "--exit", "0"};
  options.standardInput = pipes.childInput.Get();
  options.standardOutput = pipes.childOutput.Get();
  options.standardError = pipes.childError.Get();
  auto child = platform::Process::Spawn(options);
  ASSERT_TRUE(child);
  // The parent must drop its copies of the child's ends. With the write end of the output still
  // open here, the read loop below would block and never see the end.
  pipes.childInput.Reset();
  pipes.childOutput.Reset();
  pipes.childError.Reset();

  const std::string line = "to input\n";
  // The texts are far smaller than a pipe's buffer, so writing and then waiting before any read
  // cannot block either side.
  ASSERT_EQ(write(pipes.inputWrite.Get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(child->WaitForExit(10s));
  std::string output;
  char chunk[256];
  // The end of the output arrives once the child is gone: no one else holds the pipe.
  for (ssize_t got; (got = read(pipes.outputRead.Get(), chunk, sizeof(chunk))) > 0;)
    output.append(chunk, got);
  // Both streams are read from the one output pipe, so the error text follows the echoed line.
  EXPECT_EQ(output, "read to input\nto error\n");
}

}  // namespace
