/*
 * Checks where the program's own folders are placed, and that each is a real folder of the current
 * user that nobody else can enter. The tests work below a sandbox root, change single environment
 * variables for a limited scope, and look at both the returned path and the state on disk. The
 * folder functions are parameters, so one test body covers several of them. Steps that need a
 * folder owned by another user run only as root.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using tovtest::ScopedEnvironment;

// The usual numeric id of "nobody" on Linux, used as an owner that is certainly not the user
// running the test.
constexpr uid_t kNobody = 65534;

// Uses lstat so that a link standing in for a folder is reported as a link and not as the folder
// it leads to.
struct stat LinkStatus(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

// A real folder of the user's with mode 0700.
void ExpectPrivateFolder(const fs::path& path) {
  struct stat info = LinkStatus(path);
  EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
  // The mask also covers the set-id and sticky bits, so nothing but exactly 0700 passes.
  EXPECT_EQ(info.st_mode & 07777, 0700u) << path;
  EXPECT_EQ(info.st_uid, geteuid()) << path;
}

std::string Uid() { return std::to_string(geteuid()); }

struct FolderCase {
  std::string label;
  // A function and not a finished path, because it has to run after the test has changed the
  // environment.
  std::function<fs::path()> folder;
  std::string variable;  // unset, or made relative, in the fallback cases
  // Takes the sandbox root as an argument, so the table itself needs no path that is known only
  // when a test runs.
  std::function<fs::path(const fs::path& root)> expected;
  std::function<fs::path(const fs::path& root)> fallback;  // when the variable is unusable
};

// GoogleTest finds this function by argument-dependent lookup; without it, a failure would print
// the bytes of the struct instead of the label.
void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.label; }

class UserFolders : public ::testing::TestWithParam<FolderCase> {};

TEST_P(UserFolders, FollowTheVariableAndAreCreatedPrivate) {
  const auto& root = tovtest::SandboxRoot();
  fs::path folder = GetParam().folder();
  EXPECT_EQ(folder, GetParam().expected(root));
  ExpectPrivateFolder(folder);
}

TEST_P(UserFolders, FallBackBelowHomeWhenTheVariableIsMissingOrRelative) {
  const auto& root = tovtest::SandboxRoot();
  // The XDG rules call a relative path invalid, so "rel" must be ignored like a missing variable
  // and not be resolved against the working directory.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("rel")}) {
    ScopedEnvironment variable(GetParam().variable, value);
    fs::path folder = GetParam().folder();
    EXPECT_EQ(folder, GetParam().fallback(root));
    ExpectPrivateFolder(folder);
  }
}

// Runtime and Temp share one variable and fall back to the cache folder, for which the sandbox has
// its own setting. If either finds no folder, value_or turns that into an empty path, which fails
// the comparison.
INSTANTIATE_TEST_SUITE_P(
    Paths, UserFolders,
    ::testing::Values(FolderCase{"Config", platform::ConfigDirectory, "XDG_CONFIG_HOME",
                                 [](const fs::path& root) { return root / "config/tovrane3"; },
                                 [](const fs::path& root) { return root / "home/.config/tovrane3"; }},
                      FolderCase{"ApplicationData", platform::ApplicationDataDirectory, "XDG_DATA_HOME",
                                 [](const fs::path& root) { return root / "data/Tovrane3"; },
                                 [](const fs::path& root) { return root / "home/.local/share/Tovrane3"; }},
                      FolderCase{"Runtime", [] { return platform::PrivateRuntimeDirectory().value_or(""); },
                                 "XDG_RUNTIME_DIR",
                                 [](const fs::path& root) { return root / "runtime/tovrane3"; },
                                 [](const fs::path& root) { return root / "cache/tovrane3/runtime"; }},
                      FolderCase{"Temp", [] { return platform::PrivateTempDirectory().value_or(""); },
                                 "XDG_RUNTIME_DIR",
                                 [](const fs::path& root) { return root / "runtime/tovrane3-tmp"; },
                                 [](const fs::path& root) { return root / "cache/tovrane3/tmp"; }}),
    [](const auto& info) { return info.param.label; });

struct PrivateFolderCase {
  std::string label;
  // Stays optional, unlike in FolderCase, since getting no folder at all is one of the expected
  // results here.
  std::function<std::optional<fs::path>()> folder;
  std::string runtimeLeaf;  // below $XDG_RUNTIME_DIR
  std::string homeLeaf;     // below $XDG_CACHE_HOME
};

void PrintTo(const PrivateFolderCase& c, std::ostream* out) { *out << c.label; }

class PrivateFolders : public ::testing::TestWithParam<PrivateFolderCase> {};

// With neither variable, as on a machine without a session manager, the folder
// is in the home, and whatever anyone put in the shared temporary folder under
// the names used there before does not matter.
TEST_P(PrivateFolders, WithoutARuntimeFolderLandInTheHomeWhateverTheSharedTempHolds) {
  const auto& root = tovtest::SandboxRoot();
  const fs::path shared = root / "shared-tmp";
  fs::create_directory(shared);
  // Writable for everyone and with the sticky bit, like /tmp on a usual system.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  for (const std::string& oldName : {"tovrane3-" + Uid(), "tovrane3-tmp-" + Uid()}) {
    fs::create_directory(shared / oldName);
    // Only root can give the planted folders to another user. For anyone else they stay the user's
    // own, and even then they must not be picked.
    if (geteuid() == 0) {
      ASSERT_EQ(chown((shared / oldName).c_str(), kNobody, kNobody), 0);
    }
  }
  ScopedEnvironment tmpdir("TMPDIR", shared.string());
  ScopedEnvironment runtime("XDG_RUNTIME_DIR", std::nullopt);
  // With the cache variable gone as well, the search has to go on to .cache in the home.
  ScopedEnvironment cache("XDG_CACHE_HOME", std::nullopt);

  const std::optional<fs::path> folder = GetParam().folder();

  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, root / "home/.cache/tovrane3" / GetParam().homeLeaf);
  ExpectPrivateFolder(*folder);
}

// A link put in the folder's place is not followed, nor is a folder another user
// made: the folder in the home is used instead, and nothing at all when that is
// taken too.
TEST_P(PrivateFolders, RefuseALinkOrAFolderSomeoneElseMade) {
  const auto& root = tovtest::SandboxRoot();
  const fs::path inRuntime = root / "runtime" / GetParam().runtimeLeaf;
  const fs::path inHome = root / "cache/tovrane3" / GetParam().homeLeaf;
  fs::create_directories(root / "elsewhere");
  // Wide open on purpose: if tightening the mode followed the link, this 0777 would turn into
  // 0700, which is checked below.
  fs::permissions(root / "elsewhere", fs::perms::all);
  fs::create_directory_symlink(root / "elsewhere", inRuntime);

  EXPECT_EQ(GetParam().folder(), inHome);
  EXPECT_EQ(LinkStatus(root / "elsewhere").st_mode & 07777, 0777u) << "the link's target was changed";

  // The call above has fallen back to this place and created a real folder there, which must go
  // before a link can take its name. With both places taken by links, there is nothing left to
  // return.
  fs::remove(inHome);
  fs::create_directory_symlink(root / "elsewhere", inHome);
  EXPECT_EQ(GetParam().folder(), std::nullopt);

  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder owned by another user";
  for (const fs::path& planted : {inRuntime, inHome}) {
    // Removes just the link (or an empty folder), not what it points to, so that the name is free
    // for a folder with another owner.
    fs::remove(planted);
    fs::create_directory(planted);
    ASSERT_EQ(chown(planted.c_str(), kNobody, kNobody), 0);
  }
  EXPECT_EQ(GetParam().folder(), std::nullopt);
  // As root, the code under test would be able to take the folders over, so the owners are checked
  // to show that a refusal leaves them as they were.
  EXPECT_EQ(LinkStatus(inRuntime).st_uid, kNobody);
  EXPECT_EQ(LinkStatus(inHome).st_uid, kNobody);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PrivateFolders,
    ::testing::Values(PrivateFolderCase{"Runtime", platform::PrivateRuntimeDirectory, "tovrane3", "runtime"},
                      PrivateFolderCase{"Temp", platform::PrivateTempDirectory, "tovrane3-tmp", "tmp"}),
    [](const auto& info) { return info.param.label; });

struct EnsureCase {
  std::string label;
  // Puts in place whatever the call is to find at the target path; it does nothing when the target
  // is to be missing.
  std::function<void(const fs::path&)> prepare;
  bool accepted;
  bool needsRoot;
};

void PrintTo(const EnsureCase& c, std::ostream* out) { *out << c.label; }

class EnsurePrivate : public ::testing::TestWithParam<EnsureCase> {};

TEST_P(EnsurePrivate, AcceptsOnlyTheUsersOwnFolder) {
  if (GetParam().needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path folder = tovtest::SandboxRoot() / "a" / "b" / "target";
  // The parents exist before prepare runs, so a case only has to deal with the target itself.
  // MissingWithParents removes them again, to show that they are created too.
  fs::create_directories(folder.parent_path());
  GetParam().prepare(folder);

  EXPECT_EQ(platform::EnsurePrivateDirectory(folder), GetParam().accepted);
  if (GetParam().accepted) ExpectPrivateFolder(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, EnsurePrivate,
    ::testing::Values(
        EnsureCase{"Missing", [](const fs::path&) {}, true, false},
        EnsureCase{"MissingWithParents",
                   [](const fs::path& f) { fs::remove_all(f.parent_path().parent_path()); }, true, false},
        EnsureCase{"OpenModeIsTightened",
                   [](const fs::path& f) {
                     fs::create_directory(f);
                     // A separate step, because create_directory is subject to the umask and might
                     // not leave the folder open to everyone.
                     fs::permissions(f, fs::perms::all);
                   },
                   true, false},
        EnsureCase{"LinkToAFolder",
                   [](const fs::path& f) {
                     fs::create_directory(f.parent_path() / "real");
                     fs::create_directory_symlink(f.parent_path() / "real", f);
                   },
                   false, false},
        EnsureCase{"PlainFile", [](const fs::path& f) { std::ofstream(f) << "x"; }, false, false},
        EnsureCase{"OwnedBySomeoneElse",
                   [](const fs::path& f) {
                     fs::create_directory(f);
                     ASSERT_EQ(chown(f.c_str(), kNobody, kNobody), 0);
                   },
                   false, true}),
    [](const auto& info) { return info.param.label; });

TEST(Paths, RunningExecutableIsThisTestProgram) {
  fs::path path = platform::RunningExecutablePath();
  EXPECT_TRUE(path.is_absolute());
  // The name of the program these tests are built into, so it has to change whenever that program
  // is renamed.
  EXPECT_EQ(path.filename(), "platform_paths_tests");
  EXPECT_TRUE(fs::is_regular_file(path));
}

}  // namespace
