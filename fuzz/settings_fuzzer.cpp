// Saves fuzzed text as the page's settings JSON. Whatever the text, the save must
// neither crash nor leave values that the getters cannot read in range; what the
// getters then give must save again.

#include <json/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/settings.h"
#include "fuzz/private_home.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The saves go to the registry store under the config folder, a dozen durable
  // writes each.
  UsePrivateHome("settings_fuzzer");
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
