/*
 * Checks how a URL becomes an argument vector for a browser and how that vector is started.
 * Command templates are expanded first on their own, then through the default browser lookup,
 * which tries the BROWSER variable, the desktop's default entries and finally xdg-open. The
 * fixture saves and redirects the environment that steers the lookup, and the tests write desktop
 * files into the sandbox. The last test launches a real process to show that arguments arrive
 * unchanged.
 */
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/support/files.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds a space, quotes, a semicolon and a command substitution, so any splitting or shell
// evaluation would alter the single argument expected.
const std::string kUrl = "https://example.org/a b?x=1&y=\"2\";$(id)";

TEST(ExpandDesktopCommandTest, SplitsArgumentsAndPutsTheUrlInOneOfThem) {
  struct Case {
    const char* command;
    // Selects the rules for a BROWSER entry: %s stands for the URL, and a command without a
    // placeholder gets it appended. The last two rows show the same command with %s filled in and
    // dropped.
    bool browserVariable;
    // Empty when no command can be formed, as with an unterminated quote or only blanks; an empty
    // quoted argument is still kept.
    std::optional<std::vector<std::string>> arguments;
    bool consumed;
  };
  const Case cases[] = {
      {"firefox %u", false, {{"firefox", kUrl}}, true},
      {"chromium --new-window %U", false, {{"chromium", "--new-window", kUrl}}, true},
      {"\"/opt/My Browser/run\" --url=%u", false, {{"/opt/My Browser/run", "--url=" + kUrl}}, true},
      {"browser %i %c %k %f", false, {{"browser", kUrl}}, true},
      {"app --share=100%% %F", false, {{"app", "--share=100%", kUrl}}, true},
      {"viewer --flag", false, {{"viewer", "--flag"}}, false},
      {"browser %u %u", false, {{"browser", kUrl}}, true},
      {"\"a \\\"quoted\\\" \\\\ \\$name\" %u", false, {{"a \"quoted\" \\ $name", kUrl}}, true},
      {"\"\" %u", false, {{"", kUrl}}, true},
      {"\"unterminated %u", false, std::nullopt, false},
      {"   ", false, std::nullopt, false},
      {"mybrowser", true, {{"mybrowser", kUrl}}, true},
      {"mybrowser --open %s", true, {{"mybrowser", "--open", kUrl}}, true},
      {"mybrowser --open %s", false, {{"mybrowser", "--open"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Starts as the opposite of the expected value, so a call that leaves it unwritten fails, even
    // in the rows without arguments.
    bool consumed = !c.consumed;
    EXPECT_EQ(platform::ExpandDesktopCommand(c.command, kUrl, consumed, c.browserVariable), c.arguments);
    EXPECT_EQ(consumed, c.consumed);
  }
}

// Points the desktop's search paths into the sandbox for one test and puts them
// back afterwards, so that the machine's own defaults never take part.
class DefaultBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"BROWSER", "XDG_CONFIG_DIRS", "XDG_DATA_DIRS"}) {
      const char* value = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to an empty string, so TearDown
      // can unset it again.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    unsetenv("BROWSER");
    setenv("XDG_CONFIG_DIRS", (tovtest::SandboxRoot() / "etc-xdg").c_str(), 1);
    setenv("XDG_DATA_DIRS", (tovtest::SandboxRoot() / "usr-share").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
  }
  static void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the lookup reads it.
    std::ofstream(path) << text;
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(DefaultBrowserTest, TheFirstEntryOfTheBrowserVariableWins) {
  // The colon separates entries. The first one has no %s, so its two words are followed by the
  // URL.
  setenv("BROWSER", "first-browser --x:second-browser", 1);
  bool consumed = false;
  EXPECT_EQ(platform::DefaultBrowserCommand(kUrl, consumed),
            (std::vector<std::string>{"first-browser", "--x", kUrl}));
  EXPECT_TRUE(consumed);
}

TEST_F(DefaultBrowserTest, TheDesktopsDefaultEntryIsUsedWithoutTheVariable) {
  const auto root = tovtest::SandboxRoot();
  // Only the Default Applications group counts: other.desktop exists but is merely an added
  // association. Within the list, missing.desktop has no file, so the next name is taken.
  WriteText(root / "config/mimeapps.list",
            "[Added Associations]\nx-scheme-handler/https=other.desktop;\n"
            "[Default Applications]\nx-scheme-handler/https=missing.desktop;fake.desktop;\n");
  // The \s in Exec is the desktop file escape for a space, so it separates two arguments. The Exec
  // of the action group must not replace the main one.
  WriteText(root / "data/applications/fake.desktop",
            "[Desktop Entry]\nName=Fake\nExec=fake-browser\\s--new-tab %u\n"
            "[Desktop Action private]\nExec=fake-browser --private %u\n");
  WriteText(root / "data/applications/other.desktop", "[Desktop Entry]\nExec=other %u\n");
  bool consumed = false;
  EXPECT_EQ(platform::DefaultBrowserCommand(kUrl, consumed),
            (std::vector<std::string>{"fake-browser", "--new-tab", kUrl}));
  EXPECT_TRUE(consumed);
}

TEST_F(DefaultBrowserTest, TheDesktopsOpenerIsTheLastResort) {
  // The only default named here has no entry file, which leaves nothing but the opener.
  WriteText(tovtest::SandboxRoot() / "usr-share/applications/mimeapps.list",
            "[Default Applications]\ntext/html=gone.desktop\n");
  bool consumed = false;
  EXPECT_EQ(platform::DefaultBrowserCommand(kUrl, consumed), (std::vector<std::string>{"xdg-open", kUrl}));
  EXPECT_TRUE(consumed);
}

TEST(LaunchApplicationTest, StartsTheArgumentVectorWithoutAShell) {
  const fs::path marker = tovtest::SandboxRoot() / "shell-ran";
  const fs::path out = tovtest::SandboxRoot() / "out.txt";
  int error = 0;
  // After the script, sh takes "sh" as $0, the text with the substitution as $1 and the output
  // path as $2.
  auto process = platform::LaunchApplication({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh",
                                              "a b; $(touch " + marker.string() + ")", out.string()},
                                             error);
  ASSERT_TRUE(process);
  ASSERT_TRUE(process->WaitForExit(10s));
  EXPECT_EQ(tovtest::ReadFile(out), "a b; $(touch " + marker.string() + ")");
  // The marker would exist if a shell had evaluated the argument's text on the way.
  EXPECT_FALSE(fs::exists(marker));
  // A program that cannot be executed is reported by the call itself, with the errno value in
  // error.
  EXPECT_FALSE(platform::LaunchApplication({"/nonexistent/browser"}, error));
  EXPECT_EQ(error, ENOENT);
}

}  // namespace
