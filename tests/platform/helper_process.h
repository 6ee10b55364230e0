#pragma once
// How the platform tests start other processes, their second process
// (platform_test_helper.cpp) among them: the plain way, so that a descriptor
// that the code under test leaves inheritable would reach them; with a pipe to
// the input, the output on a pipe and errors on the test's own standard error.

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_paths.h"

namespace platformtest {

inline tovtest::ChildProcess PlainChild(const std::vector<std::string>& arguments) {
  tovtest::ChildOptions options;
  options.inputPipe = true;
  options.errorWithOutput = false;
  options.plainSpawn = true;
  return tovtest::ChildProcess(arguments, options);
}

// The helper with a command and its arguments (see platform_test_helper.cpp).
inline tovtest::ChildProcess StartHelper(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), TOV_PLATFORM_TEST_HELPER);
  return PlainChild(arguments);
}

}  // namespace platformtest
