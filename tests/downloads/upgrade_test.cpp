// Writing an upgrade over the program file.

#include "downloads/upgrade.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/sandbox.h"

namespace coretest {
namespace {

using tovtest::LogLines;

namespace fs = std::filesystem;

// The stream is a temporary, closed at the end of its statement, so the bytes are on file before
// the mode changes.
void WriteFile(const fs::path& path, const std::string& bytes, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

// Sorted because a directory iterator gives entries in no set order; subfolders are listed too.
std::vector<std::string> FileNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Makes writes beyond `bytes` fail with EFBIG for the life of the object.
class FileSizeLimit {
 public:
  // Lowers only the soft limit. The hard one stays, since an unprivileged process could not raise
  // it again in the destructor. SIGXFSZ is ignored before the limit takes effect; by default it
  // would kill the test instead of letting the write return an error.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, saved_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // The limit goes back before the signal does, so no write can meet the low limit with the deadly
  // default action in place.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, SIG_DFL);
  }

 private:
  rlimit saved_{};
};

TEST(PaveUpgradeOverTest, KeepsTheOldProgramAndWritesTheNewOneWhole) {
  const std::string oldProgram = "#!/bin/sh\nexit 0\n";
  const std::string newProgram(4096, 'N');
  struct Case {
    std::string name;
    // Prepares the folder; the program file is "tovrane3" in it.
    std::function<void(const fs::path& program)> setUp;
    bool written;
    std::wstring line;  // empty: none
    std::optional<std::string> programAfter;
    std::optional<std::string> originalAfter;  // nullopt: no such file
    // Compared only when `programAfter` holds a value; the missing-program case gives `none` as a
    // filler.
    fs::perms modeAfter;
    std::vector<std::string> filesAfter;
    rlim_t fileSizeLimit = RLIM_INFINITY;
  };
  // Two different modes are used across the cases, so a fixed mode on the new file could not pass
  // them all.
  const fs::perms rwxrx = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  const fs::perms rwx = fs::perms::owner_all;
  const std::vector<Case> cases = {
      {"first upgrade",
       [&](const fs::path& program) { WriteFile(program, oldProgram, rwxrx); },
       true,
       L"",
       newProgram,
       oldProgram,
       rwxrx,
       {"tovrane3", "tovrane3.orig"}},
      {"earlier backup replaced",
       [&](const fs::path& program) {
         WriteFile(program, oldProgram, rwx);
         // The content "older" must be gone afterwards: one backup is kept, that of the program
         // just replaced.
         WriteFile(program.string() + ".orig", "older", rwx);
       },
       true,
       L"",
       newProgram,
       oldProgram,
       rwx,
       {"tovrane3", "tovrane3.orig"}},
      {"backup cannot be deleted",
       [&](const fs::path& program) {
         WriteFile(program, oldProgram, rwxrx);
         // A folder with something in it cannot be deleted as a file, which gives 21 (EISDIR on
         // Linux). The program must still be in place, so this step has to fail before the program
         // is touched.
         fs::create_directories(program.string() + ".orig/held");
       },
       false,
       L"Upgrade - DeleteFile failed (21)",
       oldProgram,
       std::nullopt,
       rwxrx,
       {"tovrane3", "tovrane3.orig"}},
      {"program file missing",
       [](const fs::path&) {},
       false,
       L"Upgrade - MoveFile failed (2)",
       std::nullopt,
       std::nullopt,
       fs::perms::none,
       {}},
      {"write fails",
       [&](const fs::path& program) { WriteFile(program, oldProgram, rwxrx); },
       false,
       L"Upgrade - WriteFile failed (27)",
       oldProgram,
       oldProgram,
       rwxrx,
       {"tovrane3", "tovrane3.orig"},
       1000},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case has its own folder, so the exact file list at the end shows nothing from another
    // case.
    const fs::path folder = tovtest::SandboxRoot() / ("case" + std::to_string(i));
    fs::create_directories(folder);
    const fs::path program = folder / "tovrane3";
    c.setUp(program);
    const LogLines mark;
    bool written = false;
    {
      // The limit holds for the whole process, so the inner scope ends it right after the call. In
      // the last case 1000 of the 4096 bytes fit, and the write then fails with 27 (EFBIG).
      const FileSizeLimit limit(c.fileSizeLimit);
      written = PaveUpgradeOver(program, newProgram);
    }
    EXPECT_EQ(written, c.written);
    const std::vector<std::wstring> lines = mark.Lines();
    // The whole list is compared, so an extra log line fails the case as much as a missing one.
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::wstring>{} : std::vector<std::wstring>{c.line});
    EXPECT_EQ(tovtest::ReadFileIfPresent(program), c.programAfter);
    EXPECT_EQ(tovtest::ReadFileIfPresent(program.string() + ".orig"), c.originalAfter);
    if (c.programAfter) {
      EXPECT_EQ(fs::status(program).permissions(), c.modeAfter);
    }
    // No temporary file is left behind.
    EXPECT_EQ(FileNames(folder), c.filesAfter);
  }
}

TEST(PaveUpgradeOverTest, WithoutAProgramPathNothingIsWritten) {
  const LogLines mark;
  // An empty path is refused without a log line, unlike the failures in the table, which log one
  // each.
  EXPECT_FALSE(PaveUpgradeOver({}, "new"));
  EXPECT_TRUE(mark.Lines().empty());
}

}  // namespace
}  // namespace coretest
