#pragma once
// Facts about the computer and its user's configuration that diagnostics and the
// device region draw on.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The international telephone prefix of the user's configured locale (the one
// that LC_ALL, LC_TELEPHONE or LANG names), as decimal digits without "+", for
// example "44"; empty when the locale is unknown, not installed or gives none.
// May be called from any thread.
std::string TelephoneCountryCode();

// The operating system. Texts are UTF-8; what cannot be found stays empty or 0.
struct OperatingSystemInfo {
  // The distribution's PRETTY_NAME, for example "Debian GNU/Linux 12 (bookworm)".
  std::string caption;
  // The kernel's release and machine type, as uname gives them.
  std::string version;
  std::string architecture;
  // The character set of the user's locale, for example "UTF-8".
  std::string codeSet;
  std::string countryCode;
  // The locale the environment names (LC_ALL, else LANG), for example "en_GB.UTF-8".
  std::string locale;
  // "OK" once the kernel has described itself.
  std::string status;
  std::int64_t freePhysicalMemoryKB = 0;
  // Free physical memory plus free swap.
  std::int64_t freeVirtualMemoryKB = 0;
  // Linux has no numeric language identifier, service packs or edition flags:
  // these keep their defaults.
  std::uint32_t language = 0;
  std::uint16_t servicePackMajor = 0;
  std::uint16_t servicePackMinor = 0;
  bool starter = false;
  bool mideastEnabled = false;
  bool slowMachine = false;
};

// False when the kernel cannot be asked (uname fails); the fields found are kept.
// May be called from any thread.
bool GetSystemInfo(OperatingSystemInfo& info);

// The PRETTY_NAME of an os-release text (shell-style assignments, values quoted
// or not); "Linux", the documented default, when it names none.
std::string OsReleasePrettyName(std::string_view osRelease);

struct FreeMemoryKB {
  std::int64_t physical = 0;
  std::int64_t virtualMemory = 0;
};
// From a /proc/meminfo text: MemAvailable (MemFree on kernels without it), and
// that plus SwapFree.
FreeMemoryKB FreeMemoryFromMeminfo(std::string_view meminfo);

// The Windows version whose system interfaces this platform layer stands in for
// (the dial-up service, the service table, the machine store): 6.1, Windows 7,
// the first whose dial-up entries have every field the layer models. The client's
// rules written for particular Windows versions are read against it.
struct WindowsVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};
// False when the version cannot be told. May be called from any thread.
bool GetWindowsVersion(WindowsVersion& version);

// The user's standing on this machine. `valid` is false only when the groups of
// the process cannot be read; then the rest says nothing.
struct UserGroupInfo {
  bool valid = false;
  bool inAdministrators = false;
  bool inUsers = false;
  bool inGuests = false;
  bool inPowerUsers = false;
};

// Decided from the effective user, the names of the groups the process is in
// (primary and supplementary; a group without a name is left out), and whether
// the user has an account entry.
UserGroupInfo UserGroupInfoFromMembership(uid_t user, const std::vector<std::string>& groupNames,
                                          bool accountExists);

// For the process's effective user. May be called from any thread.
bool GetUserGroupInfo(UserGroupInfo& info);

}  // namespace platform
