/*
 * Runs the platform's process functions against real child processes, from spawning to killing by
 * program file. Most tests start a scripted child whose arguments say what it prints, how long it
 * stays and how it ends, then compare its output and exit code. Where a signal or a lookup must
 * find the child set up, the test first reads a line from it. A child ended by a signal is
 * expected to report 128 plus the signal's number.
 */
#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using tovtest::ChildProcess;

// Resolves symbolic links, because the result is compared with the program paths in the process
// list.
std::filesystem::path ScriptedChild() { return std::filesystem::canonical(tovtest::ScriptedChildPath()); }

TEST(ProcessTest, OutputAndErrorShareOnePipeInOrder) {
  auto child =
      ChildProcess::Scripted({"--print", "one", "--print-error", "two", "--print", "three", "--exit", "7"});
  // The error line has to come between the two output lines, which separate pipes for the two
  // streams could not guarantee.
  EXPECT_EQ(child.ReadAll(), "one\ntwo\nthree\n");
  ASSERT_TRUE(child.Process().WaitForExit(10s));
  EXPECT_EQ(child.Process().ExitCode(), 7);
}

TEST(ProcessTest, ChildLeadsItsGroupInheritsInputAndGetsNoOtherDescriptor) {
  // A descriptor the parent forgot to mark close-on-exec must not reach the child.
  int leaked[2];
  // Plain pipe() leaves close-on-exec unset, so both ends would survive an exec unless the spawn
  // itself keeps them out.
  ASSERT_EQ(pipe(leaked), 0);
  auto child = ChildProcess::Scripted({"--print-group", "--print-fds", "--print-stdin"});
  close(leaked[0]);
  close(leaked[1]);

  auto group = child.ReadLine();
  ASSERT_TRUE(group);
  // Both numbers are the child's own id: a process whose group id equals its process id leads that
  // group.
  EXPECT_EQ(*group,
            "group " + std::to_string(child.Process().Id()) + " " + std::to_string(child.Process().Id()));
  EXPECT_EQ(child.ReadLine(), "fds 3");
  struct stat input {};
  // Device and inode together identify a file, so equal pairs show that the child's input is the
  // one this test has.
  ASSERT_EQ(fstat(0, &input), 0);
  EXPECT_EQ(child.ReadLine(), "stdin " + std::to_string(input.st_dev) + ":" + std::to_string(input.st_ino));
}

TEST(ProcessTest, AChildLeavesTheClientsGroupOrSessionAsAskedAndABreakStillReachesIt) {
  struct Case {
    const char* name;
    bool newProcessGroup;
    bool newSession;
  };
  const Case cases[] = {
      {"the client's group", false, false},
      {"a group of its own", true, false},
      {"a session of its own", false, true},
      {"a session of its own, group asked for too", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FileDescriptor readEnd;
    platform::FileDescriptor writeEnd;
    ASSERT_EQ(platform::CreatePipe(readEnd, writeEnd), 0);
    platform::SpawnOptions options;
    options.arguments = {tovtest::ScriptedChildPath(), "--print-session", "--wait"};
    options.standardOutput = writeEnd.Get();
    options.newProcessGroup = c.newProcessGroup;
    options.newSession = c.newSession;
    auto child = platform::Process::Spawn(options);
    ASSERT_TRUE(child);
    // While the parent holds a write end, the loop below would block forever on a child that died
    // before printing its line.
    writeEnd.Reset();
    std::string line;
    char next = 0;
    while (read(readEnd.Get(), &next, 1) == 1 && next != '\n') line += next;

    const std::string id = std::to_string(child->Id());
    // A new session also puts its leader into a new group, so newSession changes both numbers. For
    // a child with id 500, a new session gives "session 500 500 500"; a new group alone keeps the
    // test's session and gives 500 for the other two.
    const std::string session = c.newSession ? id : std::to_string(getsid(0));
    const std::string group = c.newSession || c.newProcessGroup ? id : std::to_string(getpgrp());
    EXPECT_EQ(line, "session " + session + " " + group + " " + id);
    // In the first case the child shares the test's own group, so a signal to that whole group
    // would hit the test as well.
    EXPECT_EQ(child->SendBreak(), 0);
    ASSERT_TRUE(child->WaitForExit(10s));
    EXPECT_EQ(child->ExitCode(), 128 + SIGINT);
  }
}

TEST(ProcessTest, BytesAvailableCountsWithoutConsuming) {
  auto child = ChildProcess::Scripted({"--print", "hello", "--wait"});
  size_t waiting = 0;
  // Six bytes are "hello" and its newline. They arrive some time after the spawn, hence the
  // polling.
  ASSERT_TRUE(tovtest::WaitFor(
      [&] { return platform::BytesAvailable(child.OutputDescriptor(), waiting) == 0 && waiting >= 6; }, 10s));
  EXPECT_EQ(waiting, 6u);
  // The same count a second time shows that asking took nothing out of the pipe; only the read
  // below brings it to 0.
  ASSERT_EQ(platform::BytesAvailable(child.OutputDescriptor(), waiting), 0);
  EXPECT_EQ(waiting, 6u);
  std::string bytes;
  ASSERT_EQ(platform::ReadAvailable(child.OutputDescriptor(), waiting, bytes), 0);
  EXPECT_EQ(bytes, "hello\n");
  ASSERT_EQ(platform::BytesAvailable(child.OutputDescriptor(), waiting), 0);
  EXPECT_EQ(waiting, 0u);
}

TEST(ProcessTest, BreakEndsAChildUnlessItIgnoresIt) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool endsOnBreak;
    int exitCode;
  };
  const Case cases[] = {
      {"plain child", {"--print", "ready", "--wait"}, true, 128 + SIGINT},
      {"child ignoring the break", {"--ignore-break", "--print", "ready", "--wait"}, false, 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::Scripted(c.arguments);
    // Without this wait the break could arrive before the second child has started to ignore it.
    ASSERT_EQ(child.ReadLine(), "ready");
    ASSERT_EQ(child.Process().SendBreak(), 0);
    // The long limit is only used up on failure. The 300 ms are spent in full, since there the
    // child has to survive them.
    EXPECT_EQ(child.Process().WaitForExit(c.endsOnBreak ? 10000ms : 300ms), c.endsOnBreak);
    if (!c.endsOnBreak) {
      // SIGKILL cannot be ignored, so this ends the child that outlived the break.
      ASSERT_EQ(child.Process().Terminate(), 0);
      ASSERT_TRUE(child.Process().WaitForExit(10s));
    }
    EXPECT_EQ(child.Process().ExitCode(), c.exitCode);
  }
}

TEST(ProcessTest, WaitForExitTimesOutThenSeesTheEnd) {
  auto child = ChildProcess::Scripted({"--sleep", "400", "--exit", "3"});
  // The child sleeps for 400 ms, so this wait runs out first and there is no exit code yet.
  EXPECT_FALSE(child.Process().WaitForExit(50ms));
  EXPECT_FALSE(child.Process().ExitCode());
  ASSERT_TRUE(child.Process().WaitForExit(10s));
  EXPECT_TRUE(child.Process().HasExited());
  EXPECT_EQ(child.Process().ExitCode(), 3);
}

TEST(ProcessTest, AReapedChildIsNeverSignalledAgain) {
  auto child = ChildProcess::Scripted({"--exit", "0"});
  ASSERT_TRUE(child.Process().WaitForExit(10s));
  // Its number may already belong to another process.
  EXPECT_EQ(child.Process().SendBreak(), ESRCH);
  EXPECT_EQ(child.Process().Terminate(), ESRCH);
}

TEST(ProcessTest, AChildOutlivingItsOwnerIsReapedWhenItEnds) {
  pid_t id = 0;
  {
    // The Process object goes away at the end of this block while the child still sleeps, so
    // nobody is left to call WaitForExit for it.
    platform::SpawnOptions options;
    options.arguments = {tovtest::ScriptedChildPath(), "--sleep", "200"};
    auto process = platform::Process::Spawn(options);
    ASSERT_TRUE(process);
    id = process->Id();
  }
  // Gone from /proc only once reaped: a zombie would stay listed.
  const auto procEntry = "/proc/" + std::to_string(id);
  EXPECT_TRUE(tovtest::WaitFor([&] { return !std::filesystem::exists(procEntry); }, 10s));
}

TEST(ProcessTest, ArgumentsReachTheChildAsTheyAreWithoutAShell) {
  const auto marker = tovtest::SandboxRoot() / "shell-ran";
  // A shell would run the substitution and create the marker file, and would strip the quotes and
  // split at the semicolon.
  const std::string text = "$(touch " + marker.string() + "); `id` \"q\" 'b' * ; | &";
  auto child = ChildProcess::Scripted({"--print", text});
  EXPECT_EQ(child.ReadLine(), text);
  ASSERT_TRUE(child.Process().WaitForExit(10s));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessTest, ProgramsThatCannotStartAreReported) {
  const auto notExecutable = tovtest::SandboxRoot() / "not-executable";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  // With no execute bit set for anyone, exec fails with EACCES even for root.
  std::filesystem::permissions(notExecutable, std::filesystem::perms(0644));
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int error;
  };
  const Case cases[] = {
      {"missing program", {"/nonexistent/program"}, ENOENT},
      {"no program", {}, EINVAL},
      {"not executable", {notExecutable.string()}, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SpawnOptions options;
    options.arguments = c.arguments;
    int error = 0;
    EXPECT_FALSE(platform::Process::Spawn(options, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(UserProcessesTest, FindsAndKillsOwnProcessByItsProgramFile) {
  auto child = ChildProcess::Scripted({"--print", "ready", "--wait"});
  ASSERT_EQ(child.ReadLine(), "ready");
  const pid_t id = child.Process().Id();

  bool listed = false;
  for (const auto& process : platform::ListUserProcesses()) {
    listed = listed || (process.id == id && process.executable == ScriptedChild());
  }
  EXPECT_TRUE(listed);
  // Other tests may run the same program at the same time.
  EXPECT_THAT(platform::ProcessesRunningFile(ScriptedChild()), ::testing::Contains(id));

  // The id is right but the program file is not, so nothing may be killed: an id can pass to
  // another program between listing and killing.
  EXPECT_EQ(platform::KillUserProcess(id, "/usr/bin/sleep", 1s), ESRCH);
  EXPECT_FALSE(child.Process().WaitForExit(100ms));
  EXPECT_EQ(platform::KillUserProcess(id, ScriptedChild(), 10s), 0);
  ASSERT_TRUE(child.Process().WaitForExit(10s));
  EXPECT_EQ(child.Process().ExitCode(), 128 + SIGKILL);
}

TEST(UserProcessesTest, ProcessesOfOtherUsersAreNeverTouched) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  ChildProcess other(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/sleep", "60"});
  const pid_t id = other.Process().Id();
  const auto procExe = "/proc/" + std::to_string(id) + "/exe";
  std::error_code error;
  // setpriv changes the user and then becomes sleep under the same id. Until the link names sleep,
  // the process may still belong to root.
  ASSERT_TRUE(tovtest::WaitFor(
      [&] { return std::filesystem::read_symlink(procExe, error).filename() == "sleep"; }, 10s));
  const auto sleepProgram = std::filesystem::read_symlink(procExe);

  for (const auto& process : platform::ListUserProcesses()) EXPECT_NE(process.id, id);
  for (pid_t running : platform::ProcessesRunningFile(sleepProgram)) EXPECT_NE(running, id);
  // Root would be allowed to signal this process, so the refusal has to come from the function's
  // own check of the owner.
  EXPECT_EQ(platform::KillUserProcess(id, sleepProgram, 1s), ESRCH);
  EXPECT_FALSE(other.Process().WaitForExit(200ms));
}

}  // namespace
