/*
 * Turns web addresses into running processes without a shell. OpenBrowser keeps the http and https
 * addresses, takes a command for the first from DefaultBrowserCommand and passes the rest to
 * xdg-open one by one. The command text comes from the environment or from desktop configuration
 * files, which are read afresh on each call. CommandSplitter then cuts it into arguments and puts
 * the URL in place, and LaunchApplication starts the result. A lookup that finds nothing yields an
 * empty value, so that the next source is tried, down to plain xdg-open.
 */
#include "platform/shell.h"

#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "platform/sync.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The MIME types whose default application opens web pages, most specific first.
const char* const kBrowserMimeTypes[] = {"x-scheme-handler/https", "x-scheme-handler/http", "text/html"};

// An unset variable and an empty one look the same to callers.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

fs::path HomePath() { return Environment("HOME"); }

// Keeps absolute entries only: "/a::b:/c" gives /a and /c.
std::vector<fs::path> SplitPathList(const std::string& text) {
  std::vector<fs::path> paths;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ':')) {
    if (!item.empty() && item[0] == '/') paths.emplace_back(item);
  }
  return paths;
}

// $NAME if it is an absolute path, else the fallback.
fs::path XdgHome(const char* name, const fs::path& fallback) {
  std::string value = Environment(name);
  return !value.empty() && value[0] == '/' ? fs::path(value) : fallback;
}

// The fallback also applies when the variable is set but holds no absolute path.
std::vector<fs::path> XdgDirs(const char* name, const char* fallback) {
  auto dirs = SplitPathList(Environment(name));
  return dirs.empty() ? SplitPathList(fallback) : dirs;
}

// The mimeapps.list files in the order the desktop reads them.
std::vector<fs::path> MimeappsLists() {
  std::vector<fs::path> lists{XdgHome("XDG_CONFIG_HOME", HomePath() / ".config") / "mimeapps.list"};
  for (const auto& dir : XdgDirs("XDG_CONFIG_DIRS", "/etc/xdg")) lists.push_back(dir / "mimeapps.list");
  lists.push_back(XdgHome("XDG_DATA_HOME", HomePath() / ".local/share") / "applications/mimeapps.list");
  for (const auto& dir : XdgDirs("XDG_DATA_DIRS", "/usr/local/share:/usr/share")) {
    lists.push_back(dir / "applications/mimeapps.list");
  }
  return lists;
}

// The user's folder comes first, so an entry there is found before a system one of the same file
// name.
std::vector<fs::path> ApplicationDirs() {
  std::vector<fs::path> dirs{XdgHome("XDG_DATA_HOME", HomePath() / ".local/share") / "applications"};
  for (const auto& dir : XdgDirs("XDG_DATA_DIRS", "/usr/local/share:/usr/share")) {
    dirs.push_back(dir / "applications");
  }
  return dirs;
}

// The value of `key` in group `group` of a desktop-style key file, without the
// localised variants; nullopt when absent.
std::optional<std::string> KeyFileValue(const fs::path& file, const std::string& group,
                                        const std::string& key) {
  std::ifstream in(file);
  std::string line;
  bool inGroup = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Each header decides anew, so the keys of a later group, such as an extra action with its
      // own Exec, are not mistaken for the wanted ones.
      inGroup = line == "[" + group + "]";
      continue;
    }
    if (!inGroup) continue;
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string name = line.substr(0, equals);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name != key) continue;
    std::string value = line.substr(equals + 1);
    // A value of blanks only becomes empty, since the search then gives npos and everything is
    // erased. The key still counts as present, unlike nullopt.
    value.erase(0, value.find_first_not_of(' '));
    return value;
  }
  return std::nullopt;
}

// The escapes of a key file's string values (\s \n \t \r \\).
std::string UnescapeKeyFileString(const std::string& value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        text += ' ';
        break;
      case 'n':
        text += '\n';
        break;
      case 't':
        text += '\t';
        break;
      case 'r':
        text += '\r';
        break;
      case '\\':
        text += '\\';
        break;
      default:
        // An unknown escape keeps its backslash, because the quoting rules of Exec are a second
        // layer: \" must reach CommandSplitter intact.
        text += '\\';
        text += value[i];
        break;
    }
  }
  return text;
}

std::optional<std::string> DesktopEntryCommand(const std::string& desktopId) {
  // The id must be a bare file name with something before the suffix. The length test comes first,
  // so the subtraction below cannot wrap.
  if (desktopId.find('/') != std::string::npos || desktopId.size() <= 8 ||
      desktopId.compare(desktopId.size() - 8, 8, ".desktop") != 0) {
    return std::nullopt;
  }
  for (const auto& dir : ApplicationDirs()) {
    const fs::path file = dir / desktopId;
    std::error_code error;
    if (!fs::is_regular_file(file, error)) continue;
    // The first file found settles the matter: a hidden entry in the user's folder masks the
    // system's entry instead of falling through to it.
    if (KeyFileValue(file, "Desktop Entry", "Hidden") == "true") return std::nullopt;
    auto exec = KeyFileValue(file, "Desktop Entry", "Exec");
    if (!exec) return std::nullopt;
    return UnescapeKeyFileString(*exec);
  }
  return std::nullopt;
}

// The type outranks the list: an https default in the last list beats an http default in the
// first. An id without a usable entry passes the search on to the next id, list or type.
std::optional<std::string> DesktopDefaultBrowserCommand() {
  const auto lists = MimeappsLists();
  for (const char* mimeType : kBrowserMimeTypes) {
    for (const auto& list : lists) {
      auto ids = KeyFileValue(list, "Default Applications", mimeType);
      if (!ids) continue;
      std::stringstream stream(*ids);
      std::string id;
      while (std::getline(stream, id, ';')) {
        if (auto command = DesktopEntryCommand(id)) return command;
      }
    }
  }
  return std::nullopt;
}

// Entries of blanks only are skipped; entries after the first usable one are never tried.
std::string FirstBrowserVariableEntry() {
  std::stringstream stream(Environment("BROWSER"));
  std::string entry;
  while (std::getline(stream, entry, ':')) {
    if (entry.find_first_not_of(" \t") != std::string::npos) return entry;
  }
  return "";
}

// Builds the arguments of a command, one character at a time.
class CommandSplitter {
 public:
  CommandSplitter(const std::string& url, bool browserVariable)
      : url_(url), browserVariable_(browserVariable) {}

  // Meant for one call per object, as the arguments and flags are not reset. With URL X, the text
  // app "--open=%u" "" gives three arguments: app, --open=X and an empty one.
  std::optional<std::vector<std::string>> Split(const std::string& command) {
    bool quoted = false;
    for (size_t i = 0; i < command.size(); ++i) {
      const char c = command[i];
      // The escaped character is taken literally, so it can neither close the quotes nor start a
      // field code. Outside quotes a backslash is ordinary text.
      if (quoted && c == '\\' && i + 1 < command.size()) {
        current_ += command[++i];
      } else if (c == '"') {
        quoted = !quoted;
        started_ = true;
      } else if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
        EndArgument();
      } else if (c == '%' && i + 1 < command.size()) {
        FieldCode(command[++i]);
      } else {
        current_ += c;
        started_ = true;
      }
    }
    // An unclosed quote rejects the whole command, and DefaultBrowserCommand moves on to its next
    // source.
    if (quoted) return std::nullopt;
    EndArgument();
    // Tested before the URL is appended, so the URL can never become the program name.
    if (arguments_.empty()) return std::nullopt;
    if (browserVariable_ && !consumed_) {
      arguments_.push_back(url_);
      consumed_ = true;
    }
    return arguments_;
  }

  bool Consumed() const { return consumed_; }

 private:
  // The URL is added whole and not scanned again, so blanks, quotes or percent signs inside it
  // neither split the argument nor expand.
  void FieldCode(char code) {
    const bool urlCode =
        code == 'u' || code == 'U' || code == 'f' || code == 'F' || (browserVariable_ && code == 's');
    if (code == '%') {
      current_ += '%';
      started_ = true;
    } else if (urlCode && !consumed_) {
      current_ += url_;
      started_ = true;
      consumed_ = true;
    }
    // Every other field code (%i, %c, %k, a second URL code) is dropped; an
    // argument made only of such codes disappears.
  }

  void EndArgument() {
    if (started_) arguments_.push_back(current_);
    current_.clear();
    started_ = false;
  }

  const std::string& url_;
  const bool browserVariable_;
  std::vector<std::string> arguments_;
  std::string current_;
  // Tells an empty quoted argument, which is kept, from a run of blanks, which yields none.
  bool started_ = false;
  bool consumed_ = false;
};

}  // namespace

std::optional<std::vector<std::string>> ExpandDesktopCommand(const std::string& command,
                                                             const std::string& url, bool& urlConsumed,
                                                             bool browserVariable) {
  CommandSplitter splitter(url, browserVariable);
  auto arguments = splitter.Split(command);
  urlConsumed = arguments && splitter.Consumed();
  return arguments;
}

// Each attempt overwrites urlConsumed, so on return it describes the command actually chosen.
std::vector<std::string> DefaultBrowserCommand(const std::string& url, bool& urlConsumed) {
  const std::string variable = FirstBrowserVariableEntry();
  if (!variable.empty()) {
    if (auto arguments = ExpandDesktopCommand(variable, url, urlConsumed, true)) return *arguments;
  }
  if (auto command = DesktopDefaultBrowserCommand()) {
    if (auto arguments = ExpandDesktopCommand(*command, url, urlConsumed)) return *arguments;
  }
  urlConsumed = true;
  return {"xdg-open", url};
}

int OpenUrlWithDesktop(const std::string& url) {
  int error = 0;
  return LaunchApplication({"xdg-open", url}, error) ? 0 : error;
}

std::optional<Process> LaunchApplication(const std::vector<std::string>& arguments, int& error) {
  SpawnOptions options;
  options.arguments = arguments;
  options.newSession = true;
  // Cleared so that a value left by an earlier call does not outlive a successful start.
  error = 0;
  return Process::Spawn(options, &error);
}

// Outcomes are not in input order: refused addresses come first, then the pages in the order they
// were opened.
std::vector<BrowserOpening> OpenBrowser(const std::vector<std::string>& urls) {
  constexpr std::chrono::milliseconds kBrowserSpacing(2000);
  std::vector<BrowserOpening> outcomes;
  std::vector<std::string> pages;
  for (const auto& url : urls) {
    const bool webAddress =
        strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
    if (webAddress) {
      pages.push_back(url);
    } else {
      outcomes.push_back({url, BrowserOpening::Result::NotWebAddress});
    }
  }
  if (pages.empty()) return outcomes;
  bool firstConsumed = false;
  int error = 0;
  const bool launched = LaunchApplication(DefaultBrowserCommand(pages[0], firstConsumed), error).has_value();
  // A browser command that takes no URL opens the browser alone; the first page
  // then goes to the opener like the others.
  outcomes.push_back({firstConsumed ? pages[0] : std::string(),
                      launched ? BrowserOpening::Result::Opened : BrowserOpening::Result::LaunchFailed,
                      error});
  // With three pages and the first consumed, the opener gets the second after about 2 seconds and
  // the third after about 4. If it was not consumed, the loop starts at the first page.
  for (size_t next = firstConsumed ? 1 : 0; next < pages.size(); ++next) {
    Sleep(kBrowserSpacing);
    error = OpenUrlWithDesktop(pages[next]);
    outcomes.push_back({pages[next],
                        error == 0 ? BrowserOpening::Result::Opened : BrowserOpening::Result::OpenerFailed,
                        error});
  }
  return outcomes;
}

}  // namespace platform
