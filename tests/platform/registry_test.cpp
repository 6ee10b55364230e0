/*
 * Exercises the registry functions, which keep keys and typed values in one SQLite file per hive,
 * from single calls up to competing processes and writers killed halfway. Tests write through the
 * API and read back through Read and Names, or look at the file itself for its mode, location and
 * integrity. Many use the same key and compare complete lists of names, so each needs to start
 * from an empty store. Environment variables decide where the stores lie and how large a value may
 * be, and scoped overrides keep such changes within a test. Work that needs another process or
 * another user runs in the helper program.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "tests/platform/helper_process.h"
#include "tests/platform/registry_generation.h"
#include "tests/support/private_namespaces.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace platform {

// For the expectations below; found by argument lookup, also inside std::optional.
bool operator==(const RegistryValue& a, const RegistryValue& b) {
  // Both parts count: the text "1234" and a Dword made of the same four bytes are different
  // values.
  return a.type == b.type && a.data == b.data;
}

// Prints the size instead of the bytes, which keeps failure messages readable for binary values
// and for those of a mebibyte.
void PrintTo(const RegistryValue& value, std::ostream* out) {
  *out << "{type " << static_cast<int>(value.type) << ", " << value.data.size() << " bytes}";
}

}  // namespace platform

namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace std::chrono_literals;
using platformtest::StartHelper;
using tovtest::ChildProcess;
using tovtest::ScopedEnvironment;

const Hive kUser = Hive::CurrentUser;
const std::string kKey = "Software\\Tovrane3";

RegistryValue Text(const std::string& text) { return {RegistryType::String, text}; }
// Builds the bytes by hand, lowest first, so 0xA1B2C3D4 becomes D4 C3 B2 A1. Being independent of
// DwordValue, it can serve as the expected result for that function.
RegistryValue Dword(std::uint32_t number) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  return {RegistryType::Dword, bytes};
}

// Folds any failure into nullopt, whether the value is missing or the store cannot be read. Tests
// that care about the code call RegistryQueryValue themselves.
std::optional<RegistryValue> Read(Hive hive, const std::string& key, const std::string& name) {
  RegistryValue value;
  if (RegistryQueryValue(hive, key, name, &value) != ERROR_SUCCESS) return std::nullopt;
  return value;
}

// Returns the names in the order the store lists them, which several tests compare. A missing key
// fails the test instead of passing for an empty one.
std::vector<std::string> Names(const std::string& key) {
  std::vector<std::string> names;
  EXPECT_EQ(RegistryEnumValues(kUser, key, &names), ERROR_SUCCESS);
  return names;
}

// Uses lstat so that a symbolic link would be judged itself and not its target. The mask drops the
// file type but keeps the set-id and sticky bits, so comparing with 0600 also rules those out.
mode_t Mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

struct RoundTripCase {
  std::string label;
  RegistryValue value;
};

void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.label; }

class RegistryRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RegistryRoundTrip, GivesBackTheTypeAndBytesStored) {
  ASSERT_EQ(RegistrySetValue(kUser, kKey, "Value", GetParam().value), ERROR_SUCCESS);
  EXPECT_EQ(Read(kUser, kKey, "Value"), GetParam().value);
  size_t required = 0;
  // With no destination and no limit the call only reports the size, and succeeds: 4 for the Dword
  // case, 0 for the empty text.
  EXPECT_EQ(RegistryQueryValue(kUser, kKey, "Value", nullptr, std::nullopt, &required), ERROR_SUCCESS);
  EXPECT_EQ(required, GetParam().value.data.size());
}

// Values with embedded zero bytes pass an explicit length, since a plain literal would stop at the
// first zero: "one", a zero, "two" and two zeros make 9. BinaryBytes is stored as String though it
// is not valid UTF-8, so the bytes must pass through unchecked. The labels become parts of test
// names and may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryRoundTrip,
    ::testing::Values(
        RoundTripCase{"Text", Text("socks://127.0.0.1:1080")}, RoundTripCase{"EmptyText", Text("")},
        RoundTripCase{"Utf8Text", Text("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82")},
        RoundTripCase{"Dword", Dword(0xA1B2C3D4)},
        RoundTripCase{"MultiString", {RegistryType::MultiString, std::string("one\0two\0\0", 9)}},
        RoundTripCase{"BinaryBytes", {RegistryType::String, std::string("\0\x01\xFF'\";--\0", 9)}}),
    [](const auto& info) { return info.param.label; });

TEST(Registry, SettingReplacesAValueOfAnyTypeAndKeepsItsPlace) {
  ASSERT_EQ(RegistrySetValue(kUser, kKey, "First", Text("a")), ERROR_SUCCESS);
  ASSERT_EQ(RegistrySetValue(kUser, kKey, "Second", Text("b")), ERROR_SUCCESS);
  ASSERT_EQ(RegistrySetValue(kUser, kKey, "Third", Text("c")), ERROR_SUCCESS);
  // Replacing a value, even with another type, leaves it first in the list. Deleting and setting
  // it anew does not: Second comes back after Third.
  ASSERT_EQ(RegistrySetValue(kUser, kKey, "First", Dword(7)), ERROR_SUCCESS);
  EXPECT_EQ(Read(kUser, kKey, "First"), Dword(7));
  EXPECT_EQ(Names(kKey), (std::vector<std::string>{"First", "Second", "Third"}));
  ASSERT_EQ(RegistryDeleteValue(kUser, kKey, "Second"), ERROR_SUCCESS);
  ASSERT_EQ(RegistrySetValue(kUser, kKey, "Second", Text("again")), ERROR_SUCCESS);
  EXPECT_EQ(Names(kKey), (std::vector<std::string>{"First", "Third", "Second"}));
}

TEST(Registry, KeyPathsAndValueNamesIgnoreAsciiCaseAndKeepTheFirstSpelling) {
  ASSERT_EQ(RegistrySetValue(kUser, "Software\\Tovrane3", "SkipBrowser", Dword(1)), ERROR_SUCCESS);
  EXPECT_EQ(Read(kUser, "SOFTWARE\\tovrane3", "skipbrowser"), Dword(1));
  // This must hit the value stored above. If the spelling made it a new one, Names would list two
  // entries and the old number 1 would still be readable.
  ASSERT_EQ(RegistrySetValue(kUser, "software\\TOVRANE3", "SKIPBROWSER", Dword(0)), ERROR_SUCCESS);
  EXPECT_EQ(Read(kUser, kKey, "SkipBrowser"), Dword(0));
  EXPECT_EQ(Names("software\\tovrane3"), std::vector<std::string>{"SkipBrowser"});
  // Only ASCII letters fold: these are two different names.
  ASSERT_EQ(RegistrySetValue(kUser, kKey, "\xC3\xA9", Text("small")), ERROR_SUCCESS);
  ASSERT_EQ(RegistrySetValue(kUser, kKey, "\xC3\x89", Text("capital")), ERROR_SUCCESS);
  EXPECT_EQ(Read(kUser, kKey, "\xC3\xA9"), Text("small"));
}

// The call is kept as a function because the cases are built before any test runs; it has to run
// in the test body, after SetUp has stored the value Present.
struct ErrorCase {
  std::string label;
  std::function<long()> call;
  long expected;
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.label; }

class RegistryErrors : public ::testing::TestWithParam<ErrorCase> {
 protected:
  // Five bytes long, the size that the QueryExactlyFits case passes as its limit. It also makes
  // the key exist, so that a missing value can be told from a missing key.
  void SetUp() override { ASSERT_EQ(RegistrySetValue(kUser, kKey, "Present", Text("12345")), ERROR_SUCCESS); }
};

TEST_P(RegistryErrors, AnswerWithTheWindowsCode) { EXPECT_EQ(GetParam().call(), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryErrors,
    ::testing::Values(ErrorCase{"OpenMissingKey", [] { return RegistryOpenKey(kUser, "Software\\Missing"); },
                                ERROR_FILE_NOT_FOUND},
                      ErrorCase{"OpenPresentKey", [] { return RegistryOpenKey(kUser, kKey); }, ERROR_SUCCESS},
                      ErrorCase{"QueryInMissingKey",
                                [] {
                                  RegistryValue value;
                                  return RegistryQueryValue(kUser, "Software\\Missing", "Present", &value);
                                },
                                ERROR_FILE_NOT_FOUND},
                      ErrorCase{"QueryMissingValue",
                                [] {
                                  RegistryValue value;
                                  return RegistryQueryValue(kUser, kKey, "Absent", &value);
                                },
                                ERROR_FILE_NOT_FOUND},
                      ErrorCase{"DeleteMissingValue",
                                [] { return RegistryDeleteValue(kUser, kKey, "Absent"); },
                                ERROR_FILE_NOT_FOUND},
                      ErrorCase{"DeleteValueOfMissingKey",
                                [] { return RegistryDeleteValue(kUser, "Software\\Missing", "Present"); },
                                ERROR_FILE_NOT_FOUND},
                      ErrorCase{"DeleteMissingKey",
                                [] { return RegistryDeleteKey(kUser, "Software\\Missing"); },
                                ERROR_FILE_NOT_FOUND},
                      ErrorCase{"EnumMissingKey",
                                [] {
                                  std::vector<std::string> names;
                                  return RegistryEnumValues(kUser, "Software\\Missing", &names);
                                },
                                ERROR_FILE_NOT_FOUND},
                      ErrorCase{"QueryExactlyFits",
                                [] {
                                  RegistryValue value;
                                  // A limit equal to the size is enough; ERROR_MORE_DATA is for
                                  // values longer than the limit.
                                  return RegistryQueryValue(kUser, kKey, "Present", &value, 5);
                                },
                                ERROR_SUCCESS}),
    [](const auto& info) { return info.param.label; });

TEST(Registry, ShortBufferGetsMoreDataAndTheSizeItNeeds) {
  ASSERT_EQ(RegistrySetValue(kUser, kKey, "Bind", {RegistryType::MultiString, std::string("a\0bc\0\0", 6)}),
            ERROR_SUCCESS);
  // Starts with a different type and recognisable data, to show which fields a short read touches.
  RegistryValue value{RegistryType::String, "untouched"};
  size_t required = 0;
  // The value takes 6 bytes ("a", zero, "bc", two zeros) and the limit is 1. The call reports the
  // size and fills in the type, but leaves the data as it was, so a caller can make room and ask
  // again.
  EXPECT_EQ(RegistryQueryValue(kUser, kKey, "Bind", &value, 1, &required), ERROR_MORE_DATA);
  EXPECT_EQ(required, 6u);
  EXPECT_EQ(value.type, RegistryType::MultiString);
  EXPECT_EQ(value.data, "untouched");
  EXPECT_EQ(RegistryQueryValue(kUser, kKey, "Bind", &value, required, &required), ERROR_SUCCESS);
  EXPECT_EQ(value.data, std::string("a\0bc\0\0", 6));
}

TEST(Registry, ReadingAStoreThatDoesNotExistFindsNothingAndCreatesNothing) {
  RegistryValue value;
  // Both reads come before the check for the file, because either of them could have created it by
  // opening the store.
  EXPECT_EQ(RegistryQueryValue(kUser, kKey, "Any", &value), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegistryOpenKey(kUser, kKey), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(RegistryStorePath(kUser)));
}

TEST(Registry, ValuesAboveTheSizeCapAreRefusedAndChangeNothing) {
  // Lowers the cap so the boundary can be tested with small values: 100 bytes are accepted, 101
  // are refused.
  ScopedEnvironment limit("TOVRANE3_REGISTRY_VALUE_LIMIT", "100");
  ASSERT_EQ(RegistrySetValue(kUser, kKey, "Servers", Text(std::string(100, 'a'))), ERROR_SUCCESS);
  EXPECT_EQ(RegistrySetValue(kUser, kKey, "Servers", Text(std::string(101, 'b'))), ERROR_NO_SYSTEM_RESOURCES);
  // A refused write to a new name must not leave an empty value behind, which the list of names
  // below would reveal.
  EXPECT_EQ(RegistrySetValue(kUser, kKey, "Other", Text(std::string(101, 'b'))), ERROR_NO_SYSTEM_RESOURCES);
  EXPECT_EQ(Read(kUser, kKey, "Servers"), Text(std::string(100, 'a')));
  EXPECT_EQ(Names(kKey), std::vector<std::string>{"Servers"});
}

TEST(Registry, TheDefaultSizeCapIsOneMebibyte) {
  const size_t mebibyte = 1024 * 1024;
  // 1048576 bytes fit and one more is refused. The two writes use different letters, so the read
  // shows which of them is stored.
  EXPECT_EQ(RegistrySetValue(kUser, kKey, "Big", Text(std::string(mebibyte, 'x'))), ERROR_SUCCESS);
  EXPECT_EQ(RegistrySetValue(kUser, kKey, "Big", Text(std::string(mebibyte + 1, 'y'))),
            ERROR_NO_SYSTEM_RESOURCES);
  EXPECT_EQ(Read(kUser, kKey, "Big"), Text(std::string(mebibyte, 'x')));
}

TEST(Registry, KeysHaveParentsAndDeletingOneTakesItsSubkeysOnly) {
  ASSERT_EQ(RegistrySetValue(kUser, "Software\\Tovrane3\\Lists", "A", Text("1")), ERROR_SUCCESS);
  ASSERT_EQ(RegistrySetValue(kUser, "Software\\Tovrane3\\Lists\\Deep", "B", Text("2")), ERROR_SUCCESS);
  ASSERT_EQ(RegistrySetValue(kUser, "Software\\Tovrane3", "Kept", Text("3")), ERROR_SUCCESS);
  // This key and the next begin with the text of the deleted key but are its siblings. A delete
  // that matched on the bare prefix, without the separator, would take them too.
  ASSERT_EQ(RegistrySetValue(kUser, "Software\\Tovrane3\\ListsMore", "C", Text("4")), ERROR_SUCCESS);
  ASSERT_EQ(RegistrySetValue(kUser, "Software\\Tovrane3\\Lists_", "D", Text("5")), ERROR_SUCCESS);
  // Creating a nested key creates its parents, so both Software\\Empty and Software can be opened
  // afterwards. A key without values enumerates as empty, unlike a missing one, which is an error.
  ASSERT_EQ(RegistryCreateKey(kUser, "Software\\Empty\\Child"), ERROR_SUCCESS);
  EXPECT_EQ(RegistryOpenKey(kUser, "Software\\Empty"), ERROR_SUCCESS);
  EXPECT_EQ(RegistryOpenKey(kUser, "Software"), ERROR_SUCCESS);
  EXPECT_TRUE(Names("Software\\Empty\\Child").empty());

  ASSERT_EQ(RegistryDeleteKey(kUser, "software\\tovrane3\\LISTS"), ERROR_SUCCESS);

  EXPECT_EQ(RegistryOpenKey(kUser, "Software\\Tovrane3\\Lists"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegistryOpenKey(kUser, "Software\\Tovrane3\\Lists\\Deep"), ERROR_FILE_NOT_FOUND);
  // The values below the deleted key must go as well, not just the key itself.
  EXPECT_EQ(Read(kUser, "Software\\Tovrane3\\Lists\\Deep", "B"), std::nullopt);
  EXPECT_EQ(Read(kUser, "Software\\Tovrane3", "Kept"), Text("3"));
  EXPECT_EQ(Read(kUser, "Software\\Tovrane3\\ListsMore", "C"), Text("4"));
  EXPECT_EQ(Read(kUser, "Software\\Tovrane3\\Lists_", "D"), Text("5"));
}

TEST(Registry, NamesThatLookLikeSqlOrPatternsAreJustNames) {
  // Quotes would end a text literal in SQL, while %, _ and * are wildcards of LIKE and GLOB. The
  // backslash separates keys in a path but is an ordinary character in a value name.
  const std::vector<std::string> names = {"x'); DROP TABLE vals; --", "%", "_", "*", "\"", "a\\b"};
  for (const auto& name : names) ASSERT_EQ(RegistrySetValue(kUser, kKey, name, Text(name)), ERROR_SUCCESS);
  for (const auto& name : names) EXPECT_EQ(Read(kUser, kKey, name), Text(name)) << name;
  EXPECT_EQ(Names(kKey), names);
  // Must remove one value out of six; taken as a pattern, % would match all of them.
  EXPECT_EQ(RegistryDeleteValue(kUser, kKey, "%"), ERROR_SUCCESS);
  EXPECT_EQ(Names(kKey).size(), names.size() - 1);
}

TEST(Registry, TheUserStoreIsAPrivateFileInAPrivateFolder) {
  // With the mask cleared, the modes seen below come from the store's own code and not from the
  // process. The old mask is put back before the first assertion, so a failure cannot leave it
  // cleared for later tests.
  const mode_t oldMask = umask(0);
  long code = RegistrySetValue(kUser, kKey, "Secret", Text("s"));
  umask(oldMask);
  ASSERT_EQ(code, ERROR_SUCCESS);
  const fs::path store = RegistryStorePath(kUser);
  EXPECT_EQ(store, tovtest::SandboxRoot() / "config" / "tovrane3" / "registry.db");
  EXPECT_EQ(Mode(store), 0600u);
  EXPECT_EQ(Mode(store.parent_path()), 0700u);

  fs::permissions(
      store, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(RegistrySetValue(kUser, kKey, "Secret", Text("t")), ERROR_SUCCESS);
  EXPECT_EQ(Mode(store), 0600u) << "a wider mode is tightened on the next write";
}

TEST(Registry, TheStoreFollowsTheConfigFolderOfEachCall) {
  ASSERT_EQ(RegistrySetValue(kUser, kKey, "Where", Text("first")), ERROR_SUCCESS);
  {
    // The location is worked out on each call, so the override takes effect at once and leaves the
    // first store alone. When the block ends the old folder applies again, and its value is still
    // there.
    ScopedEnvironment config("XDG_CONFIG_HOME", (tovtest::SandboxRoot() / "other").string());
    EXPECT_EQ(Read(kUser, kKey, "Where"), std::nullopt);
    ASSERT_EQ(RegistrySetValue(kUser, kKey, "Where", Text("second")), ERROR_SUCCESS);
    EXPECT_EQ(RegistryStorePath(kUser), tovtest::SandboxRoot() / "other" / "tovrane3" / "registry.db");
  }
  EXPECT_EQ(Read(kUser, kKey, "Where"), Text("first"));
}

// A store that is no database would fail every later read and write: it is set
// aside, kept for a look, and a new one takes its place.
TEST(Registry, ADamagedStoreIsSetAsideAndANewOneStarted) {
  const fs::path store = RegistryStorePath(kUser);
  const std::string garbage(4096, 'G');
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before the next call opens it.
  std::ofstream(store) << garbage;
  RegistryValue value;
  // The read already copes with the damage: it answers that nothing was found, not that the store
  // failed.
  EXPECT_EQ(RegistryQueryValue(kUser, kKey, "Any", &value), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegistrySetValue(kUser, kKey, "Any", Text("x")), ERROR_SUCCESS);
  EXPECT_EQ(Read(kUser, kKey, "Any"), Text("x"));
  std::ifstream kept(store.string() + ".damaged");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), garbage);
}

// Fills the file system of the folder to the last byte.
void Fill(const fs::path& folder) {
  std::ofstream filler(folder / "filler", std::ios::binary);
  const std::string block(4096, 'x');
  // Stops only when a write fails, so the folder must lie on a small file system of its own, like
  // the tmpfs mounted in the test below.
  while (filler.write(block.data(), block.size())) {
  }
}

// A store on a small file system of its own that turns read-only or full: the
// write is refused with the code callers test for, errno tells the system's
// error, the text says both and names the store, the value stored before is
// read back unchanged, and once the fault is gone the write goes through.
TEST(Registry, AReadOnlyOrFullStoreRefusesWritesWithACodeAndWordsAndKeepsItsValues) {
  // The test mounts file systems, which it does only in a private mount namespace; when this is
  // false it ends before mounting anything.
  if (!tovtest::InPrivateMounts()) return;
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> fault;
    std::function<void(const fs::path&)> repair;
    long code;
    int error;
    // Holds the word STORE where the message names the file, because the path is known only at run
    // time; the test puts it in before comparing.
    const char* words;
  };
  const std::vector<Case> cases = {
      {"read-only file system", [](const fs::path& folder) { tovtest::RemountReadOnly(folder, true); },
       [](const fs::path& folder) { tovtest::RemountReadOnly(folder, false); }, ERROR_ACCESS_DENIED, EROFS,
       "access denied: STORE: read-only file system"},
      {"full disk", Fill, [](const fs::path& folder) { fs::remove(folder / "filler"); },
       ERROR_REGISTRY_IO_FAILED, ENOSPC,
       "the settings store could not be read or written: STORE: no space left on device"},
  };
  const fs::path folder = fs::path(RegistryStorePath(kUser)).parent_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a fresh file system, so the second starts without the store or the fault of
    // the first. At 256 KiB it has room for the store and is quickly filled.
    tovtest::MountTmpfs(folder, "256k");
    ASSERT_EQ(RegistrySetValue(kUser, kKey, "Kept", Text("before")), ERROR_SUCCESS);
    c.fault(folder);

    // Cleared first and copied straight after the call, since later library calls may change
    // errno.
    errno = 0;
    // Large enough to need new pages, so it cannot slip into space the store already owns, yet
    // well below the default cap of one mebibyte, so the refusal comes from the file system and
    // not from the size check.
    const long code = RegistrySetValue(kUser, kKey, "Kept", Text(std::string(128 * 1024, 'n')));
    const int error = errno;
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(error, c.error);
    std::string words = c.words;
    words.replace(words.find("STORE"), 5, RegistryStorePath(kUser));
    EXPECT_EQ(RegistryFailureText(kUser, code, error), words);
    EXPECT_EQ(Read(kUser, kKey, "Kept"), Text("before"));

    // The same process must be able to write again once the fault is gone, without any step to
    // reset the store.
    c.repair(folder);
    EXPECT_EQ(RegistrySetValue(kUser, kKey, "Kept", Text("after")), ERROR_SUCCESS);
    EXPECT_EQ(Read(kUser, kKey, "Kept"), Text("after"));
  }
}

TEST(Registry, FailuresOfNoStoreFileSayWhatTheCodeMeans) {
  // These failures do not come from the store file, so the text gives the meaning alone, without a
  // path or a system error.
  EXPECT_EQ(RegistryFailureText(kUser, ERROR_NO_SYSTEM_RESOURCES, 0),
            "the value is too large for the settings store");
  EXPECT_EQ(RegistryFailureText(kUser, ERROR_FILE_NOT_FOUND, 0), "not found");
  EXPECT_EQ(RegistryFailureText(kUser, ERROR_INVALID_DATA, EILSEQ), "the text has no UTF-8 form");
}

TEST(Registry, DwordsAreFourBytesLittleEndian) {
  EXPECT_EQ(DwordValue(0x01020304), Dword(0x01020304));
  // The top bit is set here, so a byte widened with its sign would spoil the result.
  EXPECT_EQ(DwordFromValue(Dword(0xFFFFFFFE)), 0xFFFFFFFEu);
  // One has the right length and the wrong type, the other the right type and only three bytes;
  // neither may be read as a number.
  for (const RegistryValue& other : {Text("1234"), RegistryValue{RegistryType::Dword, "123"}}) {
    EXPECT_EQ(DwordFromValue(other), std::nullopt);
  }
}

TEST(Registry, TheMachineStoreIsItsOwnFile) {
  // Checked before the override is set. The writes come after it, so they go to the sandbox and
  // not to the system path.
  EXPECT_EQ(RegistryStorePath(Hive::LocalMachine), "/var/lib/tovrane3/machine-registry.db");
  const fs::path machine = tovtest::SandboxRoot() / "machine" / "machine-registry.db";
  ScopedEnvironment variable("TOVRANE3_MACHINE_REGISTRY", machine.string());
  EXPECT_EQ(RegistryStorePath(Hive::LocalMachine), machine);
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters";
  // Opening for writing does not create the key: it is missing until the first value is set, and
  // can be opened after that.
  EXPECT_EQ(RegistryOpenKeyForWriting(Hive::LocalMachine, key), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegistrySetValue(Hive::LocalMachine, key, "ProhibitIpSec", Dword(0)), ERROR_SUCCESS);
  EXPECT_EQ(RegistryOpenKeyForWriting(Hive::LocalMachine, key), ERROR_SUCCESS);
  EXPECT_EQ(Read(Hive::LocalMachine, key, "ProhibitIpSec"), Dword(0));
  // The same path and name in the user hive stay empty, so the hives do not share data.
  EXPECT_EQ(Read(kUser, key, "ProhibitIpSec"), std::nullopt);
  EXPECT_TRUE(fs::exists(machine));
}

// A user without write permission on the machine store reads it but gets access
// denied on writes. As root, the helper drops to "nobody" to be such a user.
TEST(Registry, TheMachineStoreIsWritableOnlyWhereTheFileSystemAllows) {
  const fs::path folder = tovtest::SandboxRoot() / "machine";
  const fs::path machine = folder / "machine-registry.db";
  ScopedEnvironment variable("TOVRANE3_MACHINE_REGISTRY", machine.string());
  // Written first, so the helper finds an existing store that it can read but not change.
  ASSERT_EQ(RegistrySetValue(Hive::LocalMachine, "Key", "Name", Text("by owner")), ERROR_SUCCESS);
  std::vector<std::string> arguments =
      platformtest::AsUserWithoutMachineWrites("registry-machine", machine, tovtest::SandboxRoot());
  // The key, the name and the text the helper will try to write, in the order it takes them.
  for (const char* extra : {"Key", "Name", "by someone else"}) arguments.push_back(extra);

  auto helper = StartHelper(arguments);
  // Code 5 is ERROR_ACCESS_DENIED and 0 is success: opening for writing and setting are refused,
  // while the query still returns the owner's text.
  EXPECT_EQ(helper.ReadLine(), "open 5");
  EXPECT_EQ(helper.ReadLine(), "set 5");
  EXPECT_EQ(helper.ReadLine(), "query 0 by owner");
  EXPECT_EQ(helper.Wait(), 0);
  EXPECT_EQ(Read(Hive::LocalMachine, "Key", "Name"), Text("by owner"));
}

TEST(Registry, ProcessesWritingAtOnceLoseNothing) {
  constexpr int kProcesses = 3;
  constexpr int kValues = 60;
  std::vector<ChildProcess> writers;
  for (int p = 0; p < kProcesses; ++p) {
    // Each writer has its own prefix, so no two processes use the same name and a missing name
    // means a lost write.
    writers.push_back(
        StartHelper({"registry-write", kKey, "p" + std::to_string(p) + "-", std::to_string(kValues)}));
  }
  // This process writes while the helpers run. Each call must succeed, so waiting for another
  // writer's lock has to happen inside the registry functions and not reach the caller as an
  // error.
  for (int i = 0; i < kValues; ++i) {
    ASSERT_EQ(RegistrySetValue(kUser, kKey, "here-" + std::to_string(i),
                               Text("here-" + std::to_string(i) + "-data")),
              ERROR_SUCCESS);
  }
  for (auto& writer : writers) {
    tovtest::Progress("waiting for a registry writer");
    EXPECT_EQ(writer.ReadLine(60s), "done");
    EXPECT_EQ(writer.Wait(), 0);
  }
  // Three helpers and this process with 60 values each give 240 names. The loop below then checks
  // that each name holds its own data.
  EXPECT_EQ(Names(kKey).size(), static_cast<size_t>((kProcesses + 1) * kValues));
  for (const char* prefix : {"p0-", "p1-", "p2-", "here-"}) {
    for (int i = 0; i < kValues; ++i) {
      std::string name = std::string(prefix) + std::to_string(i);
      EXPECT_EQ(Read(kUser, kKey, name), Text(name + "-data"));
    }
  }
}

// Asks SQLite directly, because the registry functions would set a damaged store aside and so hide
// what this looks for. It opens for reading and writing since recovery after a crash may have to
// change the file, and without the create flag, so a missing file gives "cannot open". A sound
// store yields "ok"; otherwise the first row describes a problem.
std::string IntegrityCheck(const fs::path& store) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      // Copied into the string here, because the text belongs to the statement and is gone after
      // finalize.
      result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  // Runs even when opening failed, since SQLite usually hands out a connection then too; closing a
  // null one does nothing.
  sqlite3_close(db);
  return result;
}

// The generations held by v0..v9 of the crash test's key, as far as they exist.
// Fails on a damaged value and on a gap (a value missing before a present one).
void ReadGenerations(const std::string& key, size_t valueBytes, std::vector<std::uint64_t>* generations) {
  generations->clear();
  bool gap = false;
  for (int i = 0; i < 10; ++i) {
    auto value = Read(kUser, key, "v" + std::to_string(i));
    if (!value) {
      gap = true;
      continue;
    }
    ASSERT_FALSE(gap) << "v" << i << " is there but an earlier value is not";
    auto generation = platformtest::ParseGeneration(value->data, valueBytes);
    ASSERT_TRUE(generation.has_value()) << "v" << i << " is damaged";
    generations->push_back(*generation);
  }
}

// A writer killed at a random moment leaves a store that opens cleanly and in
// which every value is whole: values are written v0..v9 in turn, one generation
// after another, so v0 holds the newest generation and the others the same or
// the one before; none is older than a generation the writer had finished, and
// none that was there goes missing.
TEST(Registry, AWriterKilledAtAnyMomentLeavesWholeValues) {
  constexpr size_t kValueBytes = 60000;  // many pages each, so a torn write would show
  constexpr int kTrials = 60;
  const std::string key = "Software\\Tovrane3\\Crash";
  std::mt19937 random(std::random_device{}());
  // Carried from trial to trial: nextGeneration is where the next writer starts, finished the
  // highest generation a writer has reported, and present the number of values found last time,
  // which must not shrink.
  std::uint64_t nextGeneration = 1;
  std::uint64_t finished = 0;
  size_t present = 0;
  const auto start = std::chrono::steady_clock::now();
  int trials = 0;
  // Ends after 60 trials or 15 seconds, whichever comes first, so slow machines run fewer trials.
  for (; trials < kTrials && std::chrono::steady_clock::now() - start < 15s; ++trials) {
    SCOPED_TRACE("trial " + std::to_string(trials));
    tovtest::Progress("crash trial " + std::to_string(trials));
    auto writer =
        StartHelper({"registry-burst", key, std::to_string(nextGeneration), std::to_string(kValueBytes)});
    // Waiting for this line makes the random delay count from a running writer and not from the
    // start of its process.
    ASSERT_EQ(writer.ReadLine(), "started");
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(random)));
    writer.Kill(SIGKILL);
    // The helper reports death by a signal as 128 plus its number, here 137; any other result
    // means the writer ended before the kill.
    EXPECT_EQ(writer.Wait(), 128 + SIGKILL);
    // Read after the kill, so reports printed up to the last moment still count. Each line is the
    // number of a finished generation, and the highest is kept.
    for (auto line = writer.ReadLine(1s); line; line = writer.ReadLine(1s)) {
      ASSERT_EQ(line->rfind("error", 0), std::string::npos) << *line;
      finished = std::max<std::uint64_t>(finished, std::stoull(*line));
    }

    // A writer killed early may not have created the store yet. That is fine only while no earlier
    // trial has found a value.
    if (!fs::exists(RegistryStorePath(kUser))) {
      ASSERT_EQ(present, 0u) << "the store is gone";
      continue;
    }
    // Checked before the registry functions read the store again, so that they cannot replace a
    // damaged one first.
    ASSERT_EQ(IntegrityCheck(RegistryStorePath(kUser)), "ok");
    std::vector<std::uint64_t> generations;
    ReadGenerations(key, kValueBytes, &generations);
    if (HasFatalFailure()) return;
    ASSERT_GE(generations.size(), present) << "a value that was stored is gone";
    present = generations.size();
    if (generations.empty()) continue;
    const std::uint64_t newest = generations.front();
    for (size_t i = 0; i < generations.size(); ++i) {
      // A kill in the middle of a round may leave v0 to v3 at 8 and the rest at 7. A 6 among them
      // would mean that a write had been lost.
      EXPECT_TRUE(generations[i] == newest || generations[i] + 1 == newest)
          << "v" << i << " holds " << generations[i] << ", v0 " << newest;
      if (i > 0) {
        // Values are written in order, so generations may only fall along the list: 8, 8, 7 is
        // possible, 8, 7, 8 is not.
        EXPECT_LE(generations[i], generations[i - 1]) << "v" << i;
      }
      // Once a writer has reported generation 7, its ten values are stored, and no later kill may
      // bring one back to 6.
      EXPECT_GE(generations[i], finished) << "v" << i << " lost a finished generation";
    }
    // The next writer finishes a generation this one left half written.
    const bool whole = generations.size() == 10 && generations.back() == newest;
    // With v0 at 8 and v9 at 7 the next writer starts at 8 again; only when all ten hold 8 does it
    // start at 9. Moving on too soon could leave 9 beside 7 and break the rule of one generation's
    // difference.
    nextGeneration = whole ? newest + 1 : newest;
  }
  // The time limit could otherwise end the loop after so few kills that passing would say little.
  EXPECT_GE(trials, 5);
  EXPECT_GT(finished, 0u) << "no writer ever finished a generation; the kills came too early";
}

}  // namespace
