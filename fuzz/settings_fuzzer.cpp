// Saves fuzzed text as the page's settings JSON. Whatever the text, the save must
// neither crash nor leave values that the getters cannot read in range; what the
// getters then give must save again.

#include <json/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/settings.h"

namespace {

std::filesystem::path g_folder;

void RemoveFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(g_folder, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The saves go to the registry store under the config folder: keep them out of
  // the user's own, and in memory where the machine offers it, since every save
  // is a dozen durable writes.
  char folder[] = "/dev/shm/settings_fuzzer.XXXXXX";
  char fallback[] = "/tmp/settings_fuzzer.XXXXXX";
  const char* made = mkdtemp(folder);
  if (made == nullptr) made = mkdtemp(fallback);
  if (made == nullptr) std::abort();
  g_folder = made;
  std::atexit(RemoveFolder);
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
    setenv(name, made, 1);
  }
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool reconnect = false;
  if (!Settings::FromJson(std::string(reinterpret_cast<const char*>(data), size), reconnect)) {
    return 0;
  }
  Json::Value page = Settings::ToJson();
  for (const char* port : {"LocalHttpProxyPort", "LocalSocksProxyPort", "UpstreamProxyPort"}) {
    if (page[port].asUInt() >= 65536) std::abort();
  }
  page.removeMember("defaults");
  if (!Settings::FromJson(Json::writeString(Json::StreamWriterBuilder(), page), reconnect)) {
    std::abort();
  }
  return 0;
}
