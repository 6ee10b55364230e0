#include "util/child_process.h"
#include "util/executables.h"
#include "util/files.h"
#include "util/local_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>

#include "platform/paths.h"
#include "platform/shell.h"
#include "tests/support/child_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/ports.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"
#include "encoding/encoding.h"
#include "ui/browser.h"
#include "util/resources.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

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

tovtest::ChildProcess RunWaiting(const fs::path& program) {
  tovtest::ChildProcess child({program.string(), "--print", "ready", "--wait"});
  EXPECT_EQ(child.ReadLine(), "ready");
  return child;
}

// A loopback listener on a port the system picks.
class Listener {
 public:
  explicit Listener(int port = 0) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bound_ = bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
             listen(fd_.Get(), 16) == 0;
    socklen_t length = sizeof(address);
    getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  bool Bound() const { return bound_; }
  int Port() const { return port_; }

 private:
  platform::FileDescriptor fd_;
  bool bound_ = false;
  int port_ = 0;
};

using tovtest::FreePort;

TEST(ExtractExecutableTest, WritesARunnablePrivateCopy) {
  std::wstring path;
  ASSERT_TRUE(ExtractExecutable(kTunnelCoreResource, UniqueProgramName(), false, path));
  const fs::path file = WStringToUTF8(path);
  EXPECT_EQ(file.parent_path(), *platform::PrivateTempDirectory());
  EXPECT_EQ(ModeOf(file), 0700u);
  EXPECT_EQ(FileBytes(file), FileBytes(tovtest::ScriptedChildPath()));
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
    const ino_t first = InodeOf(file);
    auto running = RunWaiting(file);

    std::wstring again;
    tovtest::LogLines log;
    ASSERT_TRUE(ExtractExecutable(kTunnelCoreResource, name, c.useLockedCopy, again));
    EXPECT_EQ(again, path);
    EXPECT_EQ(InodeOf(file) == first, c.useLockedCopy);
    EXPECT_EQ(running.Process().WaitForExit(c.useLockedCopy ? 200ms : 10000ms), !c.useLockedCopy);
    EXPECT_EQ(FileBytes(file), FileBytes(tovtest::ScriptedChildPath()));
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
  const Case cases[] = {
      {"missing resource", kLocalHttpProxyResource, L"x.exe", L"ExtractExecutable - GetResourceBytes failed (2)"},
      {"a name that leaves the folder", kTunnelCoreResource, L"../x.exe", L"ExtractExecutable - PathCombine failed (22)"},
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
    const std::string runtime = base + std::string(length - leaf.size() - base.size(), 'p');
    fs::create_directories(runtime);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::wstring folder;
    tovtest::LogLines log;
    std::wstring path;
    const bool fits = length <= kMaxTempDirectoryLength;
    EXPECT_EQ(GetTempDirectory(folder), fits);
    if (fits) {
      EXPECT_EQ(folder.size(), length);
    }
    EXPECT_EQ(ExtractExecutable(kTunnelCoreResource, UniqueProgramName(), false, path), fits);
    EXPECT_EQ(log.Count(L"ExtractExecutable - GetTempPath failed (36)"), fits ? 0 : 1);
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
  std::wstring upperCase = UniqueProgramName("-TARGET");
  TerminateProcessByName(upperCase);
  EXPECT_TRUE(first.Process().WaitForExit(10s));
  EXPECT_TRUE(second.Process().WaitForExit(10s));
  EXPECT_FALSE(bystander.Process().WaitForExit(200ms));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(StopProcessTest, BreakFirstThenTermination) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool endedBefore;
    int exitCode;
  };
  const Case cases[] = {
      {"ends on the break", {"--print", "ready", "--wait"}, false, 128 + SIGINT},
      {"ignores the break", {"--ignore-break", "--print", "ready", "--wait"}, false, 128 + SIGKILL},
      {"already gone", {"--print", "ready", "--exit", "4"}, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = tovtest::ChildProcess::Scripted(c.arguments);
    ASSERT_EQ(child.ReadLine(), "ready");
    if (c.endedBefore) {
      ASSERT_TRUE(child.Process().WaitForExit(10s));
    }
    tovtest::LogLines log;
    StopProcess(child.Process());
    EXPECT_TRUE(child.Process().HasExited());
    EXPECT_EQ(child.Process().ExitCode(), c.exitCode);
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(CreateSubprocessPipesTest, TheChildsInputOutputAndErrorTravelThroughThePipes) {
  SubprocessPipes pipes;
  ASSERT_TRUE(CreateSubprocessPipes(pipes));
  platform::SpawnOptions options;
  options.arguments = {tovtest::ScriptedChildPath(), "--read-line", "--print-error", "to error", "--exit", "0"};
  options.standardInput = pipes.childInput.Get();
  options.standardOutput = pipes.childOutput.Get();
  options.standardError = pipes.childError.Get();
  auto child = platform::Process::Spawn(options);
  ASSERT_TRUE(child);
  pipes.childInput.Reset();
  pipes.childOutput.Reset();
  pipes.childError.Reset();

  const std::string line = "to input\n";
  ASSERT_EQ(write(pipes.inputWrite.Get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(child->WaitForExit(10s));
  std::string output;
  char chunk[256];
  // The end of the output arrives once the child is gone: no one else holds the pipe.
  for (ssize_t got; (got = read(pipes.outputRead.Get(), chunk, sizeof(chunk))) > 0;) output.append(chunk, got);
  EXPECT_EQ(output, "read to input\nto error\n");
}

TEST(WaitForConnectabilityTest, ResultsForEachWayTheWaitEnds) {
  Listener listening;
  ASSERT_TRUE(listening.Bound());
  StopSignal stopped;
  stopped.AddReasons(StopReason::UserDisconnect);
  StopSignal quiet;

  struct Case {
    const char* name;
    int port;
    int timeoutMs;
    StopCondition stop;
    int result;
  };
  const Case cases[] = {
      {"port 0", 0, 20000, {}, kConnectInvalidPort},
      {"a port beyond the range", 70000, 20000, {}, kConnectInvalidPort},
      {"a listening port", listening.Port(), 20000, {}, 0},
      {"a stop that is obeyed", FreePort(), 20000, {&stopped, StopReason::UserDisconnect}, kConnectStopped},
      {"a stop that is not obeyed", FreePort(), 300, {&stopped, StopReason::Exit}, kConnectTimedOut},
      {"nothing listens", FreePort(), 300, {&quiet, StopReason::All}, kConnectTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    EXPECT_EQ(WaitForConnectability(c.port, c.timeoutMs, nullptr, c.stop), c.result);
    if (c.result == kConnectTimedOut) {
      EXPECT_GE(Clock::now() - start, 250ms);
    }
  }
}

TEST(WaitForConnectabilityTest, AWatchedChildThatEndsEndsTheWaitSoon) {
  auto child = tovtest::ChildProcess::Scripted({"--sleep", "300", "--exit", "1"});
  const auto start = Clock::now();
  EXPECT_EQ(WaitForConnectability(FreePort(), 20000, &child.Process(), {}), kConnectWatchedProcessEnded);
  EXPECT_LT(Clock::now() - start, 10s);
}

// Three consecutive ports where the first two can be taken, for the port search.
std::vector<std::unique_ptr<Listener>> TakeTwoOfThreePorts(int& base) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    base = FreePort();
    if (base <= 0 || base > 65533) continue;
    std::vector<std::unique_ptr<Listener>> taken;
    taken.push_back(std::make_unique<Listener>(base));
    taken.push_back(std::make_unique<Listener>(base + 1));
    if (taken[0]->Bound() && taken[1]->Bound() && Listener(base + 2).Bound()) return taken;
  }
  return {};
}

TEST(TestForOpenPortTest, SkipsTakenPortsWithinTheRange) {
  int base = 0;
  auto taken = TakeTwoOfThreePorts(base);
  ASSERT_EQ(taken.size(), 2u);
  struct Case {
    const char* name;
    int range;
    bool found;
    int port;
    int inUseLines;
  };
  const Case cases[] = {
      {"range 3 finds the third", 3, true, base + 2, 2},
      {"range 0 tests only the given port", 0, false, base + 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::LogLines log;
    int port = base;
    EXPECT_EQ(TestForOpenPort(port, c.range, {}), c.found);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(log.Count(L"Localhost port " + std::to_wstring(base) + L" is already in use."), 1);
    EXPECT_EQ(static_cast<int>(log.Lines().size()), c.inUseLines);
  }
}

TEST(WriteFileTest, ReplacesTheFileWholeAndKeepsNewFilesPrivate) {
  const fs::path file = tovtest::SandboxRoot() / "config.json";
  std::ofstream(file) << "old contents";
  fs::permissions(file, fs::perms(0644));
  std::ifstream reader(file);

  ASSERT_TRUE(WriteFile(UTF8ToWString(file.string()), "{\"secret\":\"s\"}"));
  EXPECT_EQ(FileBytes(file), "{\"secret\":\"s\"}");
  EXPECT_EQ(ModeOf(file), 0600u);
  // A reader of the old file is never shown a half-written new one.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()), "old contents");

  tovtest::LogLines log;
  EXPECT_FALSE(WriteFile(UTF8ToWString((tovtest::SandboxRoot() / "missing/x").string()), "x"));
  EXPECT_EQ(log.Count(L"WriteFile - write file failed (2)"), 1);
  for (const auto& entry : fs::directory_iterator(tovtest::SandboxRoot())) {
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
  const std::regex guid("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
  for (const auto& path : {first, second}) {
    const fs::path folder = WStringToUTF8(path);
    EXPECT_TRUE(std::regex_match(folder.filename().string(), guid)) << folder;
    EXPECT_EQ(folder.parent_path(), *platform::PrivateTempDirectory());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(ModeOf(folder), 0700u);
  }
}

TEST(LaunchApplicationTest, StartsTheArgumentVectorWithoutAShell) {
  const fs::path marker = tovtest::SandboxRoot() / "shell-ran";
  const fs::path out = tovtest::SandboxRoot() / "out.txt";
  int error = 0;
  auto process = platform::LaunchApplication(
      {"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", "a b; $(touch " + marker.string() + ")", out.string()},
      error);
  ASSERT_TRUE(process);
  ASSERT_TRUE(process->WaitForExit(10s));
  EXPECT_EQ(FileBytes(out), "a b; $(touch " + marker.string() + ")");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(platform::LaunchApplication({"/nonexistent/browser"}, error));
  EXPECT_EQ(error, ENOENT);
}

// $BROWSER and xdg-open replaced by scripts that write down how they were called.
class OpenBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path bin = tovtest::SandboxRoot() / "bin";
    fs::create_directories(bin);
    record_ = tovtest::SandboxRoot() / "calls.txt";
    sessions_ = tovtest::SandboxRoot() / "sessions.txt";
    // Fields 1, 5 and 6 of the stat line: process ID, process group and session.
    const std::string script =
        "#!/bin/sh\nprintf '%s %s' \"$(date +%s%N)\" \"$TOV_TOOL\" >> '" + record_.string() +
        "'\nfor a in \"$@\"; do printf ' [%s]' \"$a\" >> '" + record_.string() + "'; done\necho >> '" +
        record_.string() + "'\ncut -d' ' -f1,5,6 /proc/$$/stat >> '" + sessions_.string() + "'\n";
    WriteScript(bin / "record-browser", "TOV_TOOL=browser\n" + script);
    WriteScript(bin / "xdg-open", "TOV_TOOL=opener\n" + script);
    Save("BROWSER");
    Save("PATH");
    setenv("BROWSER", (bin / "record-browser").c_str(), 1);
    setenv("PATH", (bin.string() + ":" + saved_["PATH"].value_or("/usr/bin:/bin")).c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }

  // Every call as "<nanoseconds> <tool> [arg]...".
  std::vector<std::string> Calls() const {
    std::ifstream in(record_);
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  // Every call as "<process ID> <process group> <session>".
  std::vector<std::string> Sessions() const {
    std::ifstream in(sessions_);
    std::vector<std::string> sessions;
    for (std::string line; std::getline(in, line);) sessions.push_back(line);
    return sessions;
  }

 private:
  static void WriteScript(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms(0755));
  }
  void Save(const char* name) {
    const char* value = std::getenv(name);
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }

  fs::path record_;
  fs::path sessions_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(OpenBrowserTest, TheFirstPageGoesToTheBrowserAndTheOthersFollowApart) {
  const std::string first = "https://example.org/a b?q=\"x\";$(id)";
  tovtest::LogLines log;
  OpenBrowser({UTF8ToWString(first), L"file:///etc/passwd", L"http://second.example/", L"--help",
               L"HTTPS://third.example/"});
  ASSERT_TRUE(tovtest::WaitFor([&] { return Calls().size() >= 3; }, 20s));
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  auto tool = [](const std::string& call) { return call.substr(call.find(' ') + 1); };
  auto time = [](const std::string& call) { return std::stoll(call.substr(0, call.find(' '))); };
  EXPECT_EQ(tool(calls[0]), "browser [" + first + "]");
  EXPECT_EQ(tool(calls[1]), "opener [http://second.example/]");
  EXPECT_EQ(tool(calls[2]), "opener [HTTPS://third.example/]");
  EXPECT_GE(time(calls[1]) - time(calls[0]), 1500000000LL);
  EXPECT_GE(time(calls[2]) - time(calls[1]), 1500000000LL);
  EXPECT_EQ(log.Count(L"DEBUG: OpenBrowser: not an http or https address; not opened"), 2);

  // Each leads a session of its own, out of reach of the terminal's Ctrl+C.
  ASSERT_TRUE(tovtest::WaitFor([&] { return Sessions().size() >= 3; }, 20s));
  for (const std::string& ids : Sessions()) {
    const std::string id = ids.substr(0, ids.find(' '));
    EXPECT_EQ(ids, id + " " + id + " " + id);
  }
}

}  // namespace
