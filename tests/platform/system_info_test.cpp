/*
 * Checks the platform layer's readings of the machine in two ways. Fixed texts and group lists go
 * through the parsing functions, so those results do not depend on the host, and one last test
 * asks the running system itself. The table rows carry a name that is printed on a mismatch, and
 * the loops go on after a failed row.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

TEST(OsReleaseTest, PrettyNameIsReadAsAShellWouldReadIt) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // Inside double quotes a backslash before a quote or a dollar sign is dropped, while single
  // quotes keep it. The last row has no newline, so the end of the text must also end the value.
  const Case cases[] = {
      {"double quotes",
       "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes keep backslashes", "PRETTY_NAME='Tux \\ OS'\n", "Tux \\ OS"},
      {"escapes inside double quotes", "PRETTY_NAME=\"A \\\"quoted\\\" \\$name\"\n", "A \"quoted\" $name"},
      {"unquoted", "PRETTY_NAME=Arch\n", "Arch"},
      {"a comment or a longer key is not it", "#PRETTY_NAME=\"no\"\nXPRETTY_NAME=no\nPRETTY_NAME=yes\n",
       "yes"},
      {"missing gives the documented default", "NAME=Foo\nID=foo\n", "Linux"},
      {"UTF-8 passes through", "PRETTY_NAME=\"Débian\"", "Débian"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::OsReleasePrettyName(c.text), c.expected) << c.name;
  }
}

TEST(MeminfoTest, FreePhysicalIsTheAvailableMemoryAndVirtualAddsFreeSwap) {
  struct Case {
    const char* name;
    const char* text;
    std::int64_t physical;
    std::int64_t virtualMemory;
  };
  // Physical is MemAvailable, or MemFree where that line is missing, and virtual adds SwapFree:
  // 700 + 300 = 1000 for the old kernel. A missing line counts as 0, and the totals play no part.
  const Case cases[] = {
      {"available preferred",
       "MemTotal:       16303272 kB\nMemFree:         1130864 kB\nMemAvailable:   9854004 kB\n"
       "SwapTotal:       999420 kB\nSwapFree:         998396 kB\n",
       9854004, 9854004 + 998396},
      {"old kernel without MemAvailable", "MemTotal: 2000 kB\nMemFree: 700 kB\nSwapFree: 300 kB\n", 700,
       1000},
      {"no swap line", "MemFree: 700 kB\nMemAvailable: 900 kB\n", 900, 900},
      {"unreadable", "", 0, 0},
  };
  for (const auto& c : cases) {
    const auto memory = platform::FreeMemoryFromMeminfo(c.text);
    EXPECT_EQ(memory.physical, c.physical) << c.name;
    EXPECT_EQ(memory.virtualMemory, c.virtualMemory) << c.name;
  }
}

TEST(UserGroupsTest, AdministratorsAreRootAndTheSudoGroupsUsersAreAccounts) {
  struct Case {
    const char* name;
    uid_t user;
    std::vector<std::string> groups;
    bool account;
    bool admin;
    bool users;
  };
  // An account entry is enough for inUsers, as the row with bob and plugdev shows; without one,
  // the group "users" must be in the list. Group names are compared whole.
  const Case cases[] = {
      {"Debian's sudo group", 1000, {"alice", "sudo", "audio"}, true, true, true},
      {"Fedora's wheel group", 1000, {"wheel"}, true, true, true},
      {"Ubuntu's old admin group", 1000, {"admin"}, true, true, true},
      {"root", 0, {"root"}, true, true, true},
      {"ordinary account", 1001, {"bob", "plugdev"}, true, false, true},
      {"no account entry, in users", 4242, {"users"}, false, false, true},
      {"no account entry, no users group", 4242, {"nogroup"}, false, false, false},
      {"a name containing sudo is not sudo", 1000, {"sudoers-x", "nosudo"}, true, false, true},
  };
  for (const auto& c : cases) {
    const auto info = platform::UserGroupInfoFromMembership(c.user, c.groups, c.account);
    EXPECT_TRUE(info.valid) << c.name;
    EXPECT_EQ(info.inAdministrators, c.admin) << c.name;
    EXPECT_EQ(info.inUsers, c.users) << c.name;
    EXPECT_FALSE(info.inGuests) << c.name;
    EXPECT_FALSE(info.inPowerUsers) << c.name;
  }
}

TEST(SystemInfoTest, TheLiveMachineDescribesItself) {
  platform::OperatingSystemInfo info;
  ASSERT_TRUE(platform::GetSystemInfo(info));
  EXPECT_FALSE(info.caption.empty());
  EXPECT_FALSE(info.version.empty());
  EXPECT_FALSE(info.architecture.empty());
  EXPECT_FALSE(info.codeSet.empty());
  EXPECT_EQ(info.status, "OK");
  EXPECT_GT(info.freePhysicalMemoryKB, 0);
  // Both values are equal on a machine with no free swap, hence not strictly greater.
  EXPECT_GE(info.freeVirtualMemoryKB, info.freePhysicalMemoryKB);
  EXPECT_EQ(info.countryCode, platform::TelephoneCountryCode());

  platform::UserGroupInfo groups;
  ASSERT_TRUE(platform::GetUserGroupInfo(groups));
  EXPECT_TRUE(groups.valid);
  // Only for root is the answer known beforehand; for another user it depends on the host's
  // groups.
  if (geteuid() == 0) {
    EXPECT_TRUE(groups.inAdministrators);
  }
}

}  // namespace
