// Puts fuzzed bytes into the registry store as one of the client's values (the
// first byte chooses which, the second of which type), as a damaged or edited
// store could hold them, and reads the store as the client does: the settings
// the page is shown, the window's placement, the saved and applied proxy
// settings. Beyond not crashing, the properties: the settings read are in range
// and, saved as the page would save them unchanged, read the same (but for the
// parts of the upstream proxy text, which a save puts together again); a
// placement that reads is written and read again the same, and is placed
// where a monitor shows it; a proxy record list that reads is written and read
// again the same.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "config/registry_functions.h"
#include "config/settings.h"
#include "encoding/json_text.h"
#include "fuzz/private_home.h"
#include "platform/registry.h"
#include "proxy/system_proxy_settings.h"
#include "ui/window_placement.h"

namespace {

using platform::RegistryType;

// The three types the client writes, and one it never does.
constexpr uint32_t kTypes[] = {1, 4, 7, 3};

void CheckSettings() {
  const Json::Value shown = Settings::ToJson();
  for (const char* port : {"LocalHttpProxyPort", "LocalSocksProxyPort", "UpstreamProxyPort"}) {
    if (!shown[port].isUInt() || shown[port].asUInt() >= 65536) std::abort();
  }
  const std::wstring transport = Settings::Transport();
  if (transport != L"VPN" && transport != L"CoreTransport") std::abort();
  Json::Value page = shown;
  page.removeMember("defaults");
  bool reconnect = false;
  if (!Settings::FromJson(WriteCompactJson(page), reconnect)) std::abort();
  Json::Value again = Settings::ToJson();
  for (const char* part :
       {"UpstreamProxyHostname", "UpstreamProxyUsername", "UpstreamProxyPassword", "UpstreamProxyDomain"}) {
    page.removeMember(part);
    again.removeMember(part);
  }
  again.removeMember("defaults");
  if (again != page) std::abort();
}

void CheckWindowPlacement() {
  const std::optional<WindowPlacement> placement = ParseWindowPlacement(Settings::UIWindowPlacement(), 1.0f);
  if (!placement) return;
  if (placement->showCmd == kShowMinimized) std::abort();
  if (ParseWindowPlacement(WriteWindowPlacement(*placement), 1.0f) != placement) std::abort();
  // The second monitor is left of the first, with a gap, and higher.
  const std::vector<ScreenRect> monitors{{0, 0, 1920, 1080}, {-1300, -200, -20, 824}};
  const ScreenRect placed = PlaceOnMonitors(placement->normal, monitors);
  if (placed == placement->normal) return;
  const ScreenRect& first = monitors.front();
  if (placed.left < first.left || placed.top < first.top || placed.right > first.right ||
      placed.bottom > first.bottom || placed.Width() < 1 || placed.Height() < 1) {
    std::abort();
  }
}

bool SameRecords(const std::vector<ConnectionProxyInfo>& a, const std::vector<ConnectionProxyInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].connectionName != b[i].connectionName || a[i].flags != b[i].flags || a[i].proxy != b[i].proxy ||
        a[i].bypass != b[i].bypass) {
      return false;
    }
  }
  return true;
}

void CheckProxyRecords(const char* value) {
  std::vector<ConnectionProxyInfo> records;
  ReadRegistryProxyInfo(value, records);
  if (!WriteRegistryProxyInfo(value, records)) std::abort();
  std::vector<ConnectionProxyInfo> again;
  ReadRegistryProxyInfo(value, again);
  if (!SameRecords(records, again)) std::abort();
}

void CheckNativeProxyRecords() { CheckProxyRecords(kNativeProxyInfoValue); }
void CheckAppliedProxyRecords() { CheckProxyRecords(kTovraneProxyInfoValue); }

// The values and their readers. Each input reads only the one it wrote, since
// every read and write opens the store anew.
constexpr struct {
  const char* name;
  void (*check)();
} kValues[] = {{"LocalHttpProxyPort", CheckSettings},
               {"LocalSocksProxyPort", CheckSettings},
               {"SSHParentProxyHostname", CheckSettings},
               {"SSHParentProxyPort", CheckSettings},
               {"SSHParentProxySkip", CheckSettings},
               {"Transport", CheckSettings},
               {"SplitTunnel", CheckSettings},
               {"DisableTimeouts", CheckSettings},
               {"EgressRegion", CheckSettings},
               {"SystrayMinimize", CheckSettings},
               {"UIWindowPlacement", CheckWindowPlacement},
               {kNativeProxyInfoValue, CheckNativeProxyRecords},
               {kTovraneProxyInfoValue, CheckAppliedProxyRecords}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every input writes the store, and the settings' save a dozen values more.
  UsePrivateHome("stored_values_fuzzer");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Nothing of an earlier input stays.
  platform::RegistryDeleteKey(platform::Hive::CurrentUser, kRegistrySettingsKey);
  const auto& value = kValues[data[0] % std::size(kValues)];
  const auto type = static_cast<RegistryType>(kTypes[data[1] % std::size(kTypes)]);
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (platform::RegistrySetValue(platform::Hive::CurrentUser, kRegistrySettingsKey, value.name,
                                 {type, bytes}) != platform::ERROR_SUCCESS) {
    std::abort();
  }
  value.check();
  return 0;
}
