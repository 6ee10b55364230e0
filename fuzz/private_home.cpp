/*
 * Creates a uniquely named temporary folder, redirects the home variables to it, and keeps its
 * path in a global for the exit handler.
 */
#include "fuzz/private_home.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::filesystem::path g_home;

void RemoveHome() {
  // An exception leaving an exit handler would terminate the process, so errors go here.
  std::error_code ignored;
  std::filesystem::remove_all(g_home, ignored);
}

}  // namespace

void UsePrivateHome(const char* name) {
  std::string folder = std::string("/dev/shm/") + name + ".XXXXXX";
  std::string fallback = std::string("/tmp/") + name + ".XXXXXX";
  // mkdtemp fills in the X's in place, so the result points into the local string.
  const char* made = mkdtemp(folder.data());
  if (made == nullptr) made = mkdtemp(fallback.data());
  if (made == nullptr) std::abort();
  g_home = made;
  // Registered after g_home is constructed, so it runs before that path is destroyed.
  std::atexit(RemoveHome);
  for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
    setenv(variable, made, 1);
  }
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}
