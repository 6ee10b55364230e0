/*
 * Tests the file helpers: replacing a file whole, short paths, unique temporary folders and
 * removal at exit. Removal depends on how a process ends, so that case runs a separate child
 * program and then looks at what is left in the private temporary folder.
 */
#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "encoding/encoding.h"
#include "platform/paths.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WriteFileTest, ReplacesTheFileWholeAndKeepsNewFilesPrivate) {
  const fs::path file = tovtest::SandboxRoot() / "config.json";
  std::ofstream(file) << "old contents";
  // Starting from 0644 shows that the 0600 checked below comes from the write and is not the old
  // file's mode.
  fs::permissions(file, fs::perms(0644));
  // Opened before the write, so it holds on to the old file. It can still read the old text only
  // if the new text goes to another file that takes over the name.
  std::ifstream reader(file);

  ASSERT_TRUE(WriteFile(UTF8ToWString(file.string()), "{\"secret\":\"s\"}"));
  EXPECT_EQ(tovtest::ReadFile(file), "{\"secret\":\"s\"}");
  EXPECT_EQ(tovtest::ModeOf(file), 0600u);
  // A reader of the old file is never shown a half-written new one.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()),
            "old contents");

  tovtest::LogLines log;
  EXPECT_FALSE(WriteFile(UTF8ToWString((tovtest::SandboxRoot() / "missing/x").string()), "x"));
  EXPECT_EQ(log.Count(L"WriteFile - write file failed (2): " +
                      UTF8ToWString((tovtest::SandboxRoot() / "missing/x").string()) +
                      L": no such file or directory"),
            1);
  for (const auto& entry : fs::directory_iterator(tovtest::SandboxRoot())) {
    // With position 0, rfind looks at the start of the name alone, so npos means that no hidden
    // sibling of config.json was left behind.
    EXPECT_EQ(entry.path().filename().string().rfind(".config.json", 0), std::string::npos) << entry.path();
  }
}

TEST(PathHelpersTest, ShortPathIsThePathWhenItExists) {
  std::wstring shortPath;
  const std::wstring existing = UTF8ToWString(tovtest::SandboxRoot().string());
  ASSERT_TRUE(GetShortPath(existing, shortPath));
  EXPECT_EQ(shortPath, existing);
  EXPECT_FALSE(GetShortPath(existing + L"/missing", shortPath));
}

TEST(PathHelpersTest, UniqueTempDirectoriesAreFreshPrivateGuidFolders) {
  std::wstring first;
  std::wstring second;
  ASSERT_TRUE(CreateUniqueTempDirectory(first));
  ASSERT_TRUE(CreateUniqueTempDirectory(second));
  EXPECT_NE(first, second);
  // The form of a random (version 4) GUID in upper case: the third group starts with 4 and the
  // fourth with 8, 9, A or B.
  const std::regex guid("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
  for (const auto& path : {first, second}) {
    const fs::path folder = WStringToUTF8(path);
    EXPECT_TRUE(std::regex_match(folder.filename().string(), guid)) << folder;
    EXPECT_EQ(folder.parent_path(), *platform::PrivateTempDirectory());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(tovtest::ModeOf(folder), 0700u);
  }
}

// What a run of the client made goes with its normal exit; a crash leaves it,
// and a file that a later run has written in its place since always stays.
TEST(RemoveAtNormalExitTest, ANormalExitRemovesWhatTheRunMadeButNotWhatReplacedIt) {
  const fs::path temp = *platform::PrivateTempDirectory();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    size_t left;  // entries left in the folder: the folder, the two copies
  };
  const Case cases[] = {
      {"a normal exit", {TOV_TEMP_FILES_CHILD}, 1},
      {"a crash", {TOV_TEMP_FILES_CHILD, "crash"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int exitCode = -1;
    tovtest::RunToCompletion(c.arguments, &exitCode);
    // The crash case also exits with 0; the child's other codes mean that its own setup failed.
    ASSERT_EQ(exitCode, 0);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp)) left.push_back(entry.path().filename());
    EXPECT_EQ(left.size(), c.left);
    EXPECT_EQ(tovtest::ReadFile(temp / "replaced.exe"), "a later run's copy");
    // Clears the folder so that the next case counts just its own entries.
    fs::remove_all(temp);
  }
}

}  // namespace
