#pragma once
// The gsettings tool, run as a process of its own: tests set and check desktop
// settings the way another program on the desktop would.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace tovtest {

inline std::string Gsettings(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{"gsettings"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  int exitCode = -1;
  std::string output = RunToCompletion(command, &exitCode);
  EXPECT_EQ(exitCode, 0) << output;
  return output;
}

// Every key of GNOME's proxy settings with its value.
inline std::string DesktopProxyDump() { return Gsettings({"list-recursively", "org.gnome.system.proxy"}); }

// What the user's settings database holds of GNOME's proxy settings: only the keys
// given a value, not those that show the schema's default.
inline std::string StoredDesktopProxy() {
  int exitCode = -1;
  std::string output = RunToCompletion({"dconf", "dump", "/system/proxy/"}, &exitCode);
  EXPECT_EQ(exitCode, 0) << output;
  return output;
}

// A user's own proxy settings, with keys that the per-connection options cannot
// express: the port of a protocol without a host, an FTP proxy of its own, an
// ignore list in the user's order.
inline void SetUsersOwnDesktopProxy() {
  Gsettings({"set", "org.gnome.system.proxy", "mode", "manual"});
  Gsettings({"set", "org.gnome.system.proxy.http", "port", "8888"});
  Gsettings({"set", "org.gnome.system.proxy.https", "host", "secure.corp"});
  Gsettings({"set", "org.gnome.system.proxy.https", "port", "3128"});
  Gsettings({"set", "org.gnome.system.proxy.ftp", "host", "files.corp"});
  Gsettings({"set", "org.gnome.system.proxy", "ignore-hosts", "['*.corp', 'localhost']"});
}

}  // namespace tovtest
