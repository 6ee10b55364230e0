/*
 * Tests writing an embedded program out as a file and ending processes by program name. Most cases
 * extract the resource, start the result as a child process that reports when it is up, and then
 * check the file's bytes, mode or inode and whether the child still runs. Failures are judged by
 * the return value together with the captured log lines, and successful runs over a live copy must
 * log nothing.
 */
#include "util/executables.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "encoding/encoding.h"
#include "platform/paths.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/sandbox.h"
#include "util/files.h"
#include "util/resources.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tells a file left in place from a new one put at the same path, which comparing paths or
// contents cannot show here because both copies hold the same bytes.
ino_t InodeOf(const fs::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_ino;
}

// A file name no other process on the machine has: TerminateProcessByName acts
// on every process of the user with the name.
std::wstring UniqueProgramName(const std::string& suffix = "") {
  return UTF8ToWString("tovtest-" + tovtest::SandboxRoot().filename().string() + suffix + ".exe");
}

// Returns once the child has printed "ready", so the program is known to be running from its file
// before the caller acts on it.
tovtest::ChildProcess RunWaiting(const fs::path& program) {
  tovtest::ChildProcess child({program.string(), "--print", "ready", "--wait"});
  EXPECT_EQ(child.ReadLine(), "ready");
  return child;
}

TEST(ExtractExecutableTest, WritesARunnablePrivateCopy) {
  std::wstring path;
  ASSERT_TRUE(ExtractExecutable(kTunnelCoreResource, UniqueProgramName(), false, path));
  const fs::path file = WStringToUTF8(path);
  EXPECT_EQ(file.parent_path(), *platform::PrivateTempDirectory());
  EXPECT_EQ(tovtest::ModeOf(file), 0700u);
  EXPECT_EQ(tovtest::ReadFile(file), tovtest::ReadFile(tovtest::ScriptedChildPath()));
  tovtest::ChildProcess child({file.string(), "--print", "extracted"});
  EXPECT_EQ(child.ReadLine(), "extracted");
}

TEST(ExtractExecutableTest, ARunningCopyIsReusedOrReplacedAsAsked) {
  struct Case {
    const char* name;
    bool useLockedCopy;
  };
  for (const Case& c : {Case{"reused with the flag", true}, Case{"replaced without it", false}}) {
    SCOPED_TRACE(c.name);
    const std::wstring name = UniqueProgramName(c.useLockedCopy ? "-kept" : "-replaced");
    std::wstring path;
    ASSERT_TRUE(ExtractExecutable(kTunnelCoreResource, name, false, path));
    const fs::path file = WStringToUTF8(path);
    // The child started next keeps this inode in use even if the file loses its name, so a
    // replacement cannot get the same number by chance.
    const ino_t first = InodeOf(file);
    auto running = RunWaiting(file);

    std::wstring again;
    tovtest::LogLines log;
    ASSERT_TRUE(ExtractExecutable(kTunnelCoreResource, name, c.useLockedCopy, again));
    EXPECT_EQ(again, path);
    EXPECT_EQ(InodeOf(file) == first, c.useLockedCopy);
    // WaitForExit gives true when the child has ended. A reused copy must leave it running through
    // the 200 ms; a replaced one must have it end within 10 s.
    EXPECT_EQ(running.Process().WaitForExit(c.useLockedCopy ? 200ms : 10000ms), !c.useLockedCopy);
    EXPECT_EQ(tovtest::ReadFile(file), tovtest::ReadFile(tovtest::ScriptedChildPath()));
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(ExtractExecutableTest, FailuresAreLogged) {
  struct Case {
    const char* name;
    int resource;
    std::wstring fileName;
    std::wstring line;
  };
  // Both bad names stop at the PathCombine step, while the missing resource stops earlier, at
  // GetResourceBytes.
  const Case cases[] = {
      {"missing resource", kLocalHttpProxyResource, L"x.exe",
       L"ExtractExecutable - GetResourceBytes failed (2)"},
      {"a name that leaves the folder", kTunnelCoreResource, L"../x.exe",
       L"ExtractExecutable - PathCombine failed (22)"},
      {"an empty name", kTunnelCoreResource, L"", L"ExtractExecutable - PathCombine failed (22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::LogLines log;
    std::wstring path;
    EXPECT_FALSE(ExtractExecutable(c.resource, c.fileName, false, path));
    EXPECT_EQ(log.Count(c.line), 1);
  }
}

TEST(ExtractExecutableTest, ATemporaryFolderPathLongerThan246CharactersFails) {
  // The private folder is $XDG_RUNTIME_DIR/tovrane3-tmp/; pad $XDG_RUNTIME_DIR to
  // reach the length.
  const std::string leaf = "/tovrane3-tmp/";
  for (size_t length : {size_t{246}, size_t{247}}) {
    SCOPED_TRACE(length);
    const std::string base = (tovtest::SandboxRoot() / ("len" + std::to_string(length))).string() + "/";
    // The padding makes base, padding and leaf add up to the wanted length. With a base of 40
    // characters and the 14 of the leaf, 246 needs 192. The subtraction is unsigned, so the base
    // must not exceed length - 14.
    const std::string runtime = base + std::string(length - leaf.size() - base.size(), 'p');
    fs::create_directories(runtime);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::wstring folder;
    tovtest::LogLines log;
    std::wstring path;
    const bool fits = length <= kMaxTempDirectoryLength;
    EXPECT_EQ(GetTempDirectory(folder), fits);
    if (fits) {
      // The returned folder ends in a slash, and that slash counts towards the limit.
      EXPECT_EQ(folder.size(), length);
    }
    EXPECT_EQ(ExtractExecutable(kTunnelCoreResource, UniqueProgramName(), false, path), fits);
    EXPECT_EQ(log.Count(L"ExtractExecutable - GetTempPath failed (36): file name too long"), fits ? 0 : 1);
  }
}

TEST(TerminateProcessByNameTest, EndsTheUsersProcessesOfThatNameOnly) {
  std::wstring target;
  std::wstring other;
  ASSERT_TRUE(ExtractExecutable(kTunnelCoreResource, UniqueProgramName("-Target"), false, target));
  ASSERT_TRUE(ExtractExecutable(kTunnelCoreResource, UniqueProgramName("-other"), false, other));
  auto first = RunWaiting(WStringToUTF8(target));
  auto second = RunWaiting(WStringToUTF8(target));
  auto bystander = RunWaiting(WStringToUTF8(other));

  tovtest::LogLines log;
  // Differs from the extracted "-Target" name in case alone, so the children end only if names are
  // matched without regard to case.
  std::wstring upperCase = UniqueProgramName("-TARGET");
  TerminateProcessByName(upperCase);
  EXPECT_TRUE(first.Process().WaitForExit(10s));
  EXPECT_TRUE(second.Process().WaitForExit(10s));
  // The wait has to run out: a process with another name must survive the call.
  EXPECT_FALSE(bystander.Process().WaitForExit(200ms));
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
