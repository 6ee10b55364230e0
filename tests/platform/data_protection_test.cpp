/*
 * Tests ProtectData and UnprotectData: round trips, refusal of altered data, the demands on the
 * key file, and the choice between that file and a Secret Service on the session bus. The key
 * tests first protect something, since that call makes the key, and then change the file, the
 * process or the bus around it. Helper processes show that the key is shared beyond this process.
 * The bus tests steer the code through DBUS_SESSION_BUS_ADDRESS, with a dead path, a mute socket
 * or a real private daemon behind it.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <functional>
#include <random>

#include "platform/paths.h"
#include "tests/platform/helper_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace std::chrono_literals;
using platformtest::PlainChild;
using platformtest::StartHelper;
using tovtest::ChildProcess;
using tovtest::ScopedEnvironment;

std::string RandomBytes(size_t size) {
  std::mt19937 random(std::random_device{}());
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

fs::path KeyFile() { return ConfigDirectory() / "data-protection.key"; }

std::string AllByteValues() {
  std::string bytes;
  // The counter is an int because a char could not reach 256. The result holds a zero byte and a
  // newline, so code that stops at either would fail the round trip.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

struct PlainCase {
  std::string label;
  std::string plain;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of up to 100000
// raw bytes.
void PrintTo(const PlainCase& c, std::ostream* out) { *out << c.label; }

class DataProtectionRoundTrip : public ::testing::TestWithParam<PlainCase> {};

TEST_P(DataProtectionRoundTrip, GivesBackTheBytes) {
  const std::string& plain = GetParam().plain;
  auto sealed = ProtectData(plain);
  ASSERT_TRUE(sealed.has_value());
  // The empty string is found in every string, and a very short one could turn up by chance, so
  // only longer inputs are searched for.
  if (plain.size() >= 8) {
    EXPECT_EQ(sealed->find(plain), std::string::npos) << "the plain bytes show in the protected form";
  }
  EXPECT_EQ(UnprotectData(*sealed), plain);
}

INSTANTIATE_TEST_SUITE_P(DataProtection, DataProtectionRoundTrip,
                         ::testing::Values(PlainCase{"Empty", ""}, PlainCase{"Text", "proxy password"},
                                           PlainCase{"EveryByteValue", AllByteValues()},
                                           PlainCase{"Large", RandomBytes(100000)}),
                         [](const auto& info) { return info.param.label; });

TEST(DataProtection, EachCallUsesAFreshNonce) {
  auto first = ProtectData("same");
  auto second = ProtectData("same");
  ASSERT_TRUE(first && second);
  // Equal input must give different output; both forms must still open, which the next two checks
  // show.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(UnprotectData(*first), "same");
  EXPECT_EQ(UnprotectData(*second), "same");
}

TEST(DataProtection, AnyChangeToTheProtectedFormIsRefused) {
  const auto sealed = ProtectData("password");
  ASSERT_TRUE(sealed.has_value());
  for (size_t i = 0; i < sealed->size(); ++i) {
    // Flips the lowest and the highest bit of each byte in turn: 0x61 becomes 0x60, then 0xE1.
    // Every position is covered, so no part of the protected form may go unchecked.
    for (int bit : {0, 7}) {
      std::string changed = *sealed;
      changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
      EXPECT_EQ(UnprotectData(changed), std::nullopt) << "byte " << i << " bit " << bit;
    }
  }
  // Tries every proper prefix, from nothing up to one byte short; the check after the loop tries
  // one byte too many.
  for (size_t length = 0; length < sealed->size(); ++length) {
    EXPECT_EQ(UnprotectData(sealed->substr(0, length)), std::nullopt) << "cut to " << length;
  }
  EXPECT_EQ(UnprotectData(*sealed + "x"), std::nullopt);
}

TEST(DataProtection, DataNotMadeByProtectIsRefused) {
  // Makes sure a key exists, so that the refusals below come from the data and not from a missing
  // key.
  ASSERT_TRUE(ProtectData("make the key").has_value());
  // Real leading bytes are put before made-up ones, so that looking at the start alone is not
  // enough to refuse the last two inputs.
  const std::string header = ProtectData("")->substr(0, 5);
  for (const std::string& data : {std::string(), std::string("hello"), RandomBytes(200),
                                  header + std::string(28, '\0'), header + RandomBytes(64)}) {
    EXPECT_EQ(UnprotectData(data), std::nullopt) << data.size() << " bytes";
  }
}

TEST(DataProtection, TheKeyFileIsPrivate) {
  // With no mask, the modes seen below are the ones the code itself asks for. Under a mask of 077
  // a file created with 0666 would end up as 0600 and pass by accident. The mask belongs to the
  // whole process, so it is put back before any assertion can leave the test.
  const mode_t oldMask = umask(0);
  auto sealed = ProtectData("x");
  umask(oldMask);
  ASSERT_TRUE(sealed.has_value());
  struct stat info {};
  // lstat does not follow links, so a symbolic link in place of the key would fail the regular
  // file check.
  ASSERT_EQ(lstat(KeyFile().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  EXPECT_EQ(info.st_uid, geteuid());
  ASSERT_EQ(lstat(KeyFile().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // Counts the directory entries: the key must be the only one.
  EXPECT_EQ(std::distance(fs::directory_iterator(KeyFile().parent_path()), fs::directory_iterator()), 1)
      << "a temporary file was left behind";
}

// One way to make a good key file unacceptable. spoil gets the path of an existing key; needsRoot
// marks a change, such as giving the file to another user, that an ordinary user may not make.
struct KeyFileCase {
  std::string label;
  std::function<void(const fs::path& key)> spoil;
  bool needsRoot = false;
};

void PrintTo(const KeyFileCase& c, std::ostream* out) { *out << c.label; }

class UntrustedKeyFile : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(UntrustedKeyFile, IsRefusedForProtectingAndUnprotecting) {
  if (GetParam().needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root";
  // Sealed while the key is still good, so that the refusal to open it afterwards can only come
  // from what spoil did.
  auto sealed = ProtectData("secret");
  ASSERT_TRUE(sealed.has_value());
  GetParam().spoil(KeyFile());
  EXPECT_EQ(ProtectData("secret"), std::nullopt);
  EXPECT_EQ(UnprotectData(*sealed), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    DataProtection, UntrustedKeyFile,
    ::testing::Values(
        KeyFileCase{
            "ReadableByOthers",
            [](const fs::path& key) { fs::permissions(key, fs::perms::others_read, fs::perm_options::add); }},
        KeyFileCase{"ALinkToTheKey",
                    [](const fs::path& key) {
                      // The link leads to the unchanged key, so its content, owner and mode are
                      // still right, and being a link is the only ground for refusal.
                      fs::rename(key, key.string() + ".real");
                      fs::create_symlink(key.string() + ".real", key);
                    }},
        KeyFileCase{"WrongLength", [](const fs::path& key) { std::ofstream(key, std::ios::app) << "x"; }},
        KeyFileCase{"OwnedBySomeoneElse",
                    [](const fs::path& key) { ASSERT_EQ(chown(key.c_str(), 65534, 65534), 0); }, true}),
    [](const auto& info) { return info.param.label; });

TEST(DataProtection, ANewKeyCannotOpenDataOfTheOldOne) {
  auto sealed = ProtectData("secret");
  ASSERT_TRUE(sealed.has_value());
  fs::remove(KeyFile());
  // Opening must fail without creating a key, while the ProtectData call below does make a new
  // one. The old data has to stay closed in both states: with no key and with a different key.
  EXPECT_EQ(UnprotectData(*sealed), std::nullopt);
  EXPECT_FALSE(fs::exists(KeyFile())) << "unprotecting made a key";
  ASSERT_TRUE(ProtectData("new").has_value());
  EXPECT_EQ(UnprotectData(*sealed), std::nullopt);
}

// Runs one helper command with the input on its standard input and returns all it printed, or
// nullopt when it exits with anything but 0.
std::optional<std::string> InHelper(const std::string& command, const std::string& input) {
  auto helper = StartHelper({command});
  helper.Write(input);
  // Marks the end of the input; a helper that reads to the end would otherwise wait for more while
  // ReadAll waits for its output.
  helper.CloseInput();
  // Read before Wait: a child blocked on a full output pipe would never exit.
  std::string output = helper.ReadAll();
  if (helper.Wait() != 0) return std::nullopt;
  return output;
}

TEST(DataProtection, AnotherProcessOfTheUserOpensWhatThisOneProtected) {
  auto sealedHere = ProtectData("from the test");
  ASSERT_TRUE(sealedHere.has_value());
  EXPECT_EQ(InHelper("unprotect", *sealedHere), "from the test");
  auto sealedThere = InHelper("protect", "from the helper");
  ASSERT_TRUE(sealedThere.has_value());
  EXPECT_EQ(UnprotectData(*sealedThere), "from the helper");
}

TEST(DataProtection, ProcessesMakingTheFirstKeyAtOnceAgreeOnIt) {
  constexpr int kProcesses = 6;
  std::vector<ChildProcess> helpers;
  // All helpers are started before the first gets its input, so their key creation can overlap.
  // Running them one after another would let the first make the key alone.
  for (int i = 0; i < kProcesses; ++i) helpers.push_back(StartHelper({"protect"}));
  for (int i = 0; i < kProcesses; ++i) {
    helpers[i].Write("secret " + std::to_string(i));
    helpers[i].CloseInput();
  }
  for (int i = 0; i < kProcesses; ++i) {
    std::string sealed = helpers[i].ReadAll();
    ASSERT_EQ(helpers[i].Wait(), 0);
    // This process opens each result with the key that remained; a helper that sealed with a key
    // of its own that lost the race would fail here.
    EXPECT_EQ(UnprotectData(sealed), "secret " + std::to_string(i));
  }
}

// A bus without a Secret Service (or no bus at all behind the address) must send
// the key to the file at once; the time bound only catches a wait on the bus.
void ExpectQuickFallBackToTheKeyFile() {
  const auto start = std::chrono::steady_clock::now();
  auto sealed = ProtectData("over the bus");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(UnprotectData(*sealed), "over the bus");
  // The limit covers protecting and unprotecting together, as both may try the bus.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(fs::exists(KeyFile()));
}

TEST(DataProtection, FallsBackToTheKeyFileWhenTheBusAddressLeadsNowhere) {
  // Nothing is created at this path, so connecting fails outright.
  ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS",
                        "unix:path=" + (tovtest::SandboxRoot() / "no-bus").string());
  ExpectQuickFallBackToTheKeyFile();
}

TEST(DataProtection, FallsBackToTheKeyFileWhenTheBusNeverAnswers) {
  const fs::path socketPath = tovtest::SandboxRoot() / "silent-bus";
  // The socket listens but nobody accepts. The kernel still completes connections from the
  // backlog, so a client gets through and then waits for a reply that never comes.
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path has a fixed size; the strict comparison leaves room for the terminating zero that
  // strcpy writes.
  ASSERT_LT(socketPath.string().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socketPath.string());
  ExpectQuickFallBackToTheKeyFile();
  close(listener);
}

// A session bus of the test's own, with no services but the ones the test starts.
class PrivateBus {
 public:
  PrivateBus() {
    const fs::path config = tovtest::SandboxRoot() / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path="
                          << (tovtest::SandboxRoot() / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    // With --nofork the daemon stays the process started here, and --print-address=1 makes it
    // write its address to standard output, where ReadLine picks it up.
    daemon_.emplace(PlainChild(
        {"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}));
    // The address line also serves as the sign that the bus is up, so no separate wait is needed.
    auto address = daemon_->ReadLine(20s);
    if (!address) throw std::runtime_error("the private bus did not start");
    address_.emplace("DBUS_SESSION_BUS_ADDRESS", *address);
  }

 private:
  // Members are destroyed in reverse order, so address_ goes before the daemon it points to. Both
  // are optional because they can only be built in the course of the constructor.
  std::optional<ChildProcess> daemon_;
  std::optional<ScopedEnvironment> address_;
};

TEST(DataProtection, FallsBackToTheKeyFileWhenTheBusHasNoSecretService) {
  if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  PrivateBus bus;
  ExpectQuickFallBackToTheKeyFile();
}

// Asks the bus itself whether the name has an owner, without sending anything to the service. A
// failed dbus-send also counts as no, which lets callers poll this.
bool SecretServiceOnTheBus() {
  ChildProcess ask = PlainChild({"/usr/bin/dbus-send", "--session", "--print-reply",
                                 "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
  std::string reply = ask.ReadAll();
  return ask.Wait() == 0 && reply.find("boolean true") != std::string::npos;
}

bool KeyringProgramsInstalled() {
  for (const char* program :
       {"/usr/bin/dbus-daemon", "/usr/bin/dbus-send", "/usr/bin/gnome-keyring-daemon"}) {
    if (!fs::exists(program)) return false;
  }
  return true;
}

// A keyring daemon on the private bus; unlocked (and created at the first start)
// with a password, or left locked.
ChildProcess StartKeyring(bool unlock) {
  std::vector<std::string> argv = {"/usr/bin/gnome-keyring-daemon", "--components=secrets", "--foreground"};
  if (unlock) argv.push_back("--unlock");
  ChildProcess keyring = PlainChild(argv);
  if (unlock) keyring.Write("keyring password");
  // Closed in both cases: it ends the password when there is one, and leaves a locked keyring with
  // no input to wait for.
  keyring.CloseInput();
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value; the process is returned even after a failure.
  EXPECT_TRUE(tovtest::WaitFor(SecretServiceOnTheBus, 30s, 100ms)) << "the keyring did not start";
  return keyring;
}

// With a Secret Service on the bus the key lives there: no key file is made, and
// the other processes of the session use the same key.
TEST(DataProtection, KeepsTheKeyInTheSecretServiceWhenTheBusOffersOne) {
  if (!KeyringProgramsInstalled()) GTEST_SKIP() << "needs dbus-daemon, dbus-send and gnome-keyring";
  PrivateBus bus;
  // Declared after the bus, so it is destroyed first, while the bus is still there.
  ChildProcess keyring = StartKeyring(true);

  auto sealed = ProtectData("kept in the keyring");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_FALSE(fs::exists(KeyFile()));
  EXPECT_EQ(UnprotectData(*sealed), "kept in the keyring");
  EXPECT_EQ(InHelper("unprotect", *sealed), "kept in the keyring");
  auto sealedThere = InHelper("protect", "from the helper");
  ASSERT_TRUE(sealedThere.has_value());
  EXPECT_EQ(UnprotectData(*sealedThere), "from the helper");
  EXPECT_FALSE(fs::exists(KeyFile()));
}

// A locked keyring would need the user's password: it is never asked for, and
// the key file serves instead, at once.
TEST(DataProtection, ALockedKeyringIsLeftAloneAndTheKeyFileServes) {
  if (!KeyringProgramsInstalled()) GTEST_SKIP() << "needs dbus-daemon, dbus-send and gnome-keyring";
  PrivateBus bus;
  std::optional<std::string> sealedInKeyring;
  {
    // This first keyring lives only in this block. It creates the password-protected keyring that
    // the second daemon later finds locked.
    ChildProcess unlocked = StartKeyring(true);
    sealedInKeyring = InHelper("protect", "in the keyring");
    ASSERT_TRUE(sealedInKeyring.has_value());
  }
  // Waits until the name is free. Otherwise the wait inside the next StartKeyring could be
  // satisfied by the old daemon still holding it.
  ASSERT_TRUE(tovtest::WaitFor([] { return !SecretServiceOnTheBus(); }, 30s, 100ms));
  ChildProcess locked = StartKeyring(false);

  ExpectQuickFallBackToTheKeyFile();
  // The key file holds a different key from the keyring, so data sealed with the keyring's key
  // stays closed while that is locked.
  EXPECT_EQ(UnprotectData(*sealedInKeyring), std::nullopt);
}

}  // namespace
