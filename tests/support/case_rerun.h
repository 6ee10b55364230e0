#pragma once
// A test case that needs a setting the test process cannot give itself (a
// private session bus, a network namespace of its own) runs again in a child
// process started through a wrapper command that makes that setting.

#include <string>
#include <vector>

namespace tovtest {

// Runs the running test case again as `wrapper... <this test program>
// --gtest_filter=<this case>` with the environment variable `marker` set, and
// reports the child's result as this case's own (skipped when the child skipped).
// The child's watchdog fires before this process's own.
void RunCaseAgainUnder(const std::vector<std::string>& wrapper, const char* marker);

}  // namespace tovtest
