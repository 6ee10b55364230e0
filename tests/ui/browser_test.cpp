/*
 * Checks how OpenBrowser hands web addresses to outside programs, without a real browser. The
 * fixture puts recording scripts where $BROWSER and xdg-open are looked up, and each call appends
 * its time, tool, arguments and process numbers to files in the sandbox. The test polls those
 * files, since pages may still be opening after the call returns.
 */
#include "ui/browser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "encoding/encoding.h"
#include "tests/support/log_lines.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// $BROWSER and xdg-open replaced by scripts that write down how they were called.
class OpenBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path bin = tovtest::SandboxRoot() / "bin";
    fs::create_directories(bin);
    record_ = tovtest::SandboxRoot() / "calls.txt";
    sessions_ = tovtest::SandboxRoot() / "sessions.txt";
    // Fields 1, 5 and 6 of the stat line: process ID, process group and session.
    const std::string script = "#!/bin/sh\nprintf '%s %s' \"$(date +%s%N)\" \"$TOV_TOOL\" >> '" +
                               record_.string() + "'\nfor a in \"$@\"; do printf ' [%s]' \"$a\" >> '" +
                               record_.string() + "'; done\necho >> '" + record_.string() +
                               "'\ncut -d' ' -f1,5,6 /proc/$$/stat >> '" + sessions_.string() + "'\n";
    // The shared body reads TOV_TOOL to tell the two scripts apart in one file. Their file names
    // hold no space: field 2 of the stat line is the process name, and a space in it would shift
    // the fields that cut picks.
    WriteScript(bin / "record-browser", "TOV_TOOL=browser\n" + script);
    WriteScript(bin / "xdg-open", "TOV_TOOL=opener\n" + script);
    Save("BROWSER");
    Save("PATH");
    setenv("BROWSER", (bin / "record-browser").c_str(), 1);
    // The scripts' directory goes first, so its xdg-open is found before an installed one. Save
    // must have run by now, because the old PATH comes from saved_.
    setenv("PATH", (bin.string() + ":" + saved_["PATH"].value_or("/usr/bin:/bin")).c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_)
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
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
    // Copied, because the text that getenv points to may not survive the next setenv.
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }

  fs::path record_;
  fs::path sessions_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(OpenBrowserTest, TheFirstPageGoesToTheBrowserAndTheOthersFollowApart) {
  // A shell would split this at the space and run $(id); the address has to arrive as one
  // argument, unchanged.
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
  // Times are in nanoseconds, so at least 1.5 seconds lie between one page and the next.
  EXPECT_GE(time(calls[1]) - time(calls[0]), 1500000000LL);
  EXPECT_GE(time(calls[2]) - time(calls[1]), 1500000000LL);
  EXPECT_EQ(log.Count(L"DEBUG: OpenBrowser: not an http or https address; not opened"), 2);

  // Each leads a session of its own, out of reach of the terminal's Ctrl+C.
  ASSERT_TRUE(tovtest::WaitFor([&] { return Sessions().size() >= 3; }, 20s));
  // A session leader's process ID is also its group and session ID, as in "4711 4711 4711".
  for (const std::string& ids : Sessions()) {
    const std::string id = ids.substr(0, ids.find(' '));
    EXPECT_EQ(ids, id + " " + id + " " + id);
  }
}

}  // namespace
