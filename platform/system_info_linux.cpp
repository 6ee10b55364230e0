#include "platform/system_info.h"

#include <grp.h>
#include <langinfo.h>
#include <locale.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace platform {
namespace {

std::string ReadWholeFile(const char* path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A value as a shell would read it: double quotes allow backslash escapes,
// single quotes none, and an unquoted value ends at white space.
std::string UnquoteShellValue(std::string_view value) {
  std::string text;
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (quote != '\'' && c == '\\' && i + 1 < value.size()) {
      text += value[++i];
    } else if (quote == 0 && std::isspace(static_cast<unsigned char>(c))) {
      break;
    } else {
      text += c;
    }
  }
  return text;
}

// The character set of the user's locale, read through a locale object of its own
// so that the process's global locale stays as it is.
std::string LocaleCodeSet() {
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return {};
  const char* codeSet = nl_langinfo_l(CODESET, locale);
  std::string text = codeSet != nullptr ? codeSet : "";
  freelocale(locale);
  return text;
}

std::string EnvironmentLocale() {
  for (const char* name : {"LC_ALL", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::string OsReleaseText() {
  // The file the distribution ships, when the administrator's copy is absent.
  std::string text = ReadWholeFile("/etc/os-release");
  return text.empty() ? ReadWholeFile("/usr/lib/os-release") : text;
}

std::string GroupName(gid_t group) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->gr_name;
}

bool AccountExists(uid_t user) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  return getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

}  // namespace

std::string TelephoneCountryCode() {
  // A locale object of its own, so the process's global locale stays as it is and
  // other threads are not disturbed; "" takes the user's choice from the
  // environment.
  locale_t locale = newlocale(LC_TELEPHONE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return {};
  const char* prefix = nl_langinfo_l(_NL_TELEPHONE_INT_PREFIX, locale);
  std::string code = prefix != nullptr ? prefix : "";
  freelocale(locale);
  const bool digits =
      std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  return digits ? code : std::string();
}

std::string OsReleasePrettyName(std::string_view osRelease) {
  std::istringstream lines{std::string(osRelease)};
  std::string line;
  std::string name = "Linux";
  while (std::getline(lines, line)) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 12, "PRETTY_NAME=") != 0) continue;
    name = UnquoteShellValue(std::string_view(line).substr(start + 12));
  }
  return name;
}

FreeMemoryKB FreeMemoryFromMeminfo(std::string_view meminfo) {
  std::istringstream lines{std::string(meminfo)};
  std::string line;
  std::int64_t available = -1, free = 0, swapFree = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string key;
    std::int64_t kilobytes = 0;
    if (!(fields >> key >> kilobytes)) continue;
    if (key == "MemAvailable:") available = kilobytes;
    if (key == "MemFree:") free = kilobytes;
    if (key == "SwapFree:") swapFree = kilobytes;
  }
  FreeMemoryKB memory;
  memory.physical = available >= 0 ? available : free;
  memory.virtualMemory = memory.physical + swapFree;
  return memory;
}

bool GetSystemInfo(OperatingSystemInfo& info) {
  const std::string osRelease = OsReleaseText();
  if (!osRelease.empty()) info.caption = OsReleasePrettyName(osRelease);
  const FreeMemoryKB memory = FreeMemoryFromMeminfo(ReadWholeFile("/proc/meminfo"));
  info.freePhysicalMemoryKB = memory.physical;
  info.freeVirtualMemoryKB = memory.virtualMemory;
  info.codeSet = LocaleCodeSet();
  info.locale = EnvironmentLocale();
  info.countryCode = TelephoneCountryCode();
  utsname kernel{};
  if (uname(&kernel) != 0) return false;
  info.version = kernel.release;
  info.architecture = kernel.machine;
  info.status = "OK";
  return true;
}

UserGroupInfo UserGroupInfoFromMembership(uid_t user, const std::vector<std::string>& groupNames,
                                          bool accountExists) {
  auto member = [&](const char* name) {
    return std::find(groupNames.begin(), groupNames.end(), name) != groupNames.end();
  };
  UserGroupInfo info;
  info.valid = true;
  // Whoever may become root through sudo (the group is named by distribution) is
  // this machine's administrator, as root itself is.
  info.inAdministrators = user == 0 || member("sudo") || member("wheel") || member("admin");
  // Every account of the machine is one of its users, as every signed-in account
  // is on Windows; the "users" group counts for accounts the database cannot name.
  info.inUsers = accountExists || member("users");
  // Linux has no guest or power-user groups.
  return info;
}

bool GetUserGroupInfo(UserGroupInfo& info) {
  info = {};
  const int count = getgroups(0, nullptr);
  if (count < 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (getgroups(count, groups.data()) != count) return false;
  groups.push_back(getegid());
  std::vector<std::string> names;
  for (gid_t group : groups) {
    std::string name = GroupName(group);
    if (!name.empty()) names.push_back(std::move(name));
  }
  const uid_t user = geteuid();
  info = UserGroupInfoFromMembership(user, names, AccountExists(user));
  return true;
}

bool GetWindowsVersion(WindowsVersion& version) {
  version = {6, 1};
  return true;
}

}  // namespace platform
