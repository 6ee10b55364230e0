/*
 * Runs the current test case a second time in a child process behind a wrapper command and turns
 * the child's exit code and printed results into this case's skip, pass or failure. The
 * environment is changed only around the child's start.
 */
#include "tests/support/case_rerun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/support/child_process.h"

namespace tovtest {
namespace {

// Needs a running test, because current_test_info() is null outside one.
std::string CurrentTestFilter() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
}

}  // namespace

void RunCaseAgainUnder(const std::vector<std::string>& wrapper, const char* marker) {
  const char* limit = std::getenv("TOV_TEST_WATCHDOG_SECONDS");
  const int ownSeconds = limit != nullptr ? std::atoi(limit) : 100;
  // Without the variable, 100 seconds here give the child 85, and the read below gives up after
  // 95, so each limit falls before the next.
  const int childSeconds = std::max(ownSeconds - 15, 10);
  setenv(marker, "1", 1);
  setenv("TOV_TEST_WATCHDOG_SECONDS", std::to_string(childSeconds).c_str(), 1);
  std::vector<std::string> command = wrapper;
  // Resolved here because /proc/self/exe names whichever process opens it.
  command.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  command.push_back(CurrentTestFilter());
  ChildProcess child(command);
  unsetenv(marker);
  limit != nullptr ? setenv("TOV_TEST_WATCHDOG_SECONDS", limit, 1) : unsetenv("TOV_TEST_WATCHDOG_SECONDS");
  const std::string output = child.ReadAll(std::chrono::seconds(childSeconds + 10));
  const bool ended = child.Process().WaitForExit(std::chrono::seconds(5));
  std::fwrite(output.data(), 1, output.size(), stdout);
  std::fflush(stdout);
  if (output.find("[  SKIPPED ]") != std::string::npos &&
      output.find("[  PASSED  ] 0") != std::string::npos) {
    GTEST_SKIP() << "skipped in the child (its output is above)";
  }
  // A filter that matches nothing also exits with 0, so an OK line is required too.
  EXPECT_TRUE(ended && child.Process().ExitCode() == 0 && output.find("[       OK ] ") != std::string::npos)
      << "the test failed in the child (its output is above)";
}

}  // namespace tovtest
