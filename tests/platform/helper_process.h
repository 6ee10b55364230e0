#pragma once
// How the platform tests start other processes, their second process
// (platform_test_helper.cpp) among them: the plain way, so that a descriptor
// that the code under test leaves inheritable would reach them; with a pipe to
// the input, the output on a pipe and errors on the test's own standard error.

#include <unistd.h>

#include <filesystem>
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

// Makes the machine store (an existing file in its own folder of the sandbox)
// readable but not writable for another user, and returns the helper's first
// arguments for a command that is to run as that user: as root, the helper
// drops to "nobody"; otherwise the file is made read-only for its owner too.
inline std::vector<std::string> AsUserWithoutMachineWrites(const std::string& command,
                                                           const std::filesystem::path& machineStore,
                                                           const std::filesystem::path& sandbox) {
  namespace fs = std::filesystem;
  std::vector<std::string> arguments = {command};
  if (geteuid() == 0) {
    fs::permissions(sandbox, fs::perms::owner_all | fs::perms::others_exec);
    arguments.push_back("--as-nobody");
  }
  fs::permissions(machineStore.parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                                  fs::perms::group_exec | fs::perms::others_read |
                                                  fs::perms::others_exec);
  fs::permissions(machineStore, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
  if (geteuid() != 0)
    fs::permissions(machineStore, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  return arguments;
}

}  // namespace platformtest
