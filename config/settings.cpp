#include "config/settings.h"

#include <exception>
#include <optional>

#include "config/registry_functions.h"
#include "diagnostics/log.h"
#include "platform/data_protection.h"
#include "platform/sync.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace {

constexpr unsigned int kPortLimit = 65536;
const std::wstring kTransportVpn = L"VPN";
const std::wstring kTransportCore = L"CoreTransport";
constexpr const char* kUpstreamProxyValue = "SSHParentProxyHostname";

// The upstream proxy value rests as this prefix followed by the Base64 (one line)
// of its protected bytes. Any other stored text is a value from before protection
// and is taken as plain text.
constexpr std::string_view kProtectedPrefix = "protected:";

unsigned int ReadPort(const std::string& name) {
  std::uint32_t port = ReadRegistryDwordValue(name);
  return port < kPortLimit ? port : 0;
}

std::string ReadText(const std::string& name) { return ReadRegistryStringSetting(name, ""); }

std::string Unprotect(const std::string& stored) {
  if (!stored.starts_with(kProtectedPrefix)) {
    return stored;
  }
  std::optional<std::string> plain =
      platform::UnprotectData(Base64Decode(std::string_view(stored).substr(kProtectedPrefix.size())));
  return plain ? *plain : stored;
}

// The secret never rests in the clear: when it cannot be protected, the old value
// stays and the save of this one value fails.
bool WriteUpstreamProxyValue(const std::string& plain) {
  std::string stored;
  if (!plain.empty()) {
    std::optional<std::string> protectedBytes = platform::ProtectData(plain);
    if (!protectedBytes) {
      PostLogMessage(LogSensitivity::Plain, false,
                     L"%s: the upstream proxy setting cannot be protected and was not saved",
                     L"Settings::FromJson");
      return false;
    }
    std::string base64 = Base64Encode(*protectedBytes);
    std::erase(base64, '\n');
    stored = std::string(kProtectedPrefix) + base64;
  }
  bool tooLarge = false;
  return WriteRegistryStringValue(kUpstreamProxyValue, stored, tooLarge);
}

// The part of the upstream proxy value in front of its first "@", if it has one.
std::optional<std::string> Credentials(const std::string& full) {
  size_t at = full.find('@');
  if (at == std::string::npos) {
    return std::nullopt;
  }
  return full.substr(0, at);
}

std::string CombineUpstreamProxy(const std::string& user, const std::string& password,
                                 const std::string& domain, const std::string& host) {
  if (user.empty() || password.empty()) {
    return host;
  }
  std::string prefix = domain.empty() ? std::string() : domain + "\\";
  return prefix + user + ":" + password + "@" + host;
}

// Compares and stores the page's values in order; once one differs, the later ones
// are stored without comparing.
class SettingsSaver {
 public:
  explicit SettingsSaver(const Json::Value& root) : root_(root) {}

  int Integer(const char* key) const { return root_.get(key, 0).asInt(); }
  std::string Text(const char* key) const { return root_.get(key, "").asString(); }

  // The getter is not called once a change has been seen.
  template <typename Getter, typename Value>
  void NoteChange(Getter getter, const Value& saved) {
    reconnectRequired_ = reconnectRequired_ || getter() != saved;
  }

  void Switch(const char* key, const std::string& name, bool (*getter)()) {
    int value = Integer(key);
    NoteChange(getter, value != 0);
    WriteRegistryDwordValue(name, static_cast<std::uint32_t>(value));
  }

  // Stored without a range check, but compared with what the getter reads, which
  // is never out of range: an out-of-range port always counts as a change.
  void Port(const char* key, const std::string& name, unsigned int (*getter)()) {
    int value = Integer(key);
    NoteChange([getter] { return static_cast<long long>(getter()); }, static_cast<long long>(value));
    WriteRegistryDwordValue(name, static_cast<std::uint32_t>(value));
  }

  bool ReconnectRequired() const { return reconnectRequired_; }

 private:
  const Json::Value& root_;
  bool reconnectRequired_ = false;
};

void StoreSettings(SettingsSaver& saver) {
  saver.Switch("SplitTunnel", "SplitTunnel", &Settings::SplitTunnel);
  saver.Switch("DisableTimeouts", "DisableTimeouts", &Settings::DisableTimeouts);

  std::wstring transport = saver.Integer("VPN") != 0 ? kTransportVpn : kTransportCore;
  saver.NoteChange(&Settings::Transport, transport);
  bool tooLarge = false;
  WriteRegistryStringValue("Transport", transport, tooLarge);

  saver.Port("LocalHttpProxyPort", "LocalHTTPProxyPort", &Settings::LocalHttpProxyPort);
  saver.Port("LocalSocksProxyPort", "LocalSOCKSProxyPort", &Settings::LocalSocksProxyPort);

  std::string upstream =
      CombineUpstreamProxy(saver.Text("UpstreamProxyUsername"), saver.Text("UpstreamProxyPassword"),
                           saver.Text("UpstreamProxyDomain"), saver.Text("UpstreamProxyHostname"));
  saver.NoteChange(&Settings::UpstreamProxyFullHostname, upstream);
  WriteUpstreamProxyValue(upstream);

  saver.Port("UpstreamProxyPort", "SSHParentProxyPort", &Settings::UpstreamProxyPort);
  saver.Switch("SkipUpstreamProxy", "SSHParentProxySkip", &Settings::SkipUpstreamProxy);

  std::string region = saver.Text("EgressRegion");
  saver.NoteChange(&Settings::EgressRegion, region);
  WriteRegistryStringValue("EgressRegion", region, tooLarge);

  // Never a reason to reconnect.
  WriteRegistryDwordValue("SystrayMinimize", static_cast<std::uint32_t>(saver.Integer("SystrayMinimize")));
}

}  // namespace

void Settings::Initialize() {
  for (const char* name : {"SkipBrowser", "SkipProxySettings", "SkipAutoConnect"}) {
    ReadRegistryDwordValue(name, true);
  }
}

bool Settings::SplitTunnel() { return ReadRegistryDwordValue("SplitTunnel") != 0; }

bool Settings::DisableTimeouts() { return ReadRegistryDwordValue("DisableTimeouts") != 0; }

std::wstring Settings::Transport() {
  return ReadRegistryStringSetting("Transport", kTransportCore) == kTransportVpn ? kTransportVpn
                                                                                 : kTransportCore;
}

unsigned int Settings::LocalHttpProxyPort() { return ReadPort("LocalHTTPProxyPort"); }

unsigned int Settings::LocalSocksProxyPort() { return ReadPort("LocalSOCKSProxyPort"); }

std::string Settings::UpstreamProxyFullHostname() { return Unprotect(ReadText(kUpstreamProxyValue)); }

std::string Settings::UpstreamProxyHostname() {
  std::string full = UpstreamProxyFullHostname();
  size_t at = full.find('@');
  return at == std::string::npos ? full : full.substr(at + 1);
}

std::string Settings::UpstreamProxyUsername() {
  std::optional<std::string> credentials = Credentials(UpstreamProxyFullHostname());
  if (!credentials) {
    return "";
  }
  std::string user = credentials->substr(0, credentials->find(':'));
  size_t backslash = user.find('\\');
  return backslash == std::string::npos ? user : user.substr(backslash + 1);
}

std::string Settings::UpstreamProxyPassword() {
  std::optional<std::string> credentials = Credentials(UpstreamProxyFullHostname());
  if (!credentials) {
    return "";
  }
  size_t colon = credentials->find(':');
  return colon == std::string::npos ? *credentials : credentials->substr(colon + 1);
}

std::string Settings::UpstreamProxyDomain() {
  std::string full = UpstreamProxyFullHostname();
  size_t backslash = full.find('\\');
  return backslash == std::string::npos ? "" : full.substr(0, backslash);
}

unsigned int Settings::UpstreamProxyPort() { return ReadPort("SSHParentProxyPort"); }

bool Settings::SkipUpstreamProxy() { return ReadRegistryDwordValue("SSHParentProxySkip") != 0; }

std::string Settings::UpstreamProxyType() { return "https"; }

std::string Settings::EgressRegion() { return ReadText("EgressRegion"); }

bool Settings::SystrayMinimize() { return ReadRegistryDwordValue("SystrayMinimize") != 0; }

std::string Settings::UICookies() { return ReadText("UICookies"); }

std::string Settings::UIWindowPlacement() { return ReadText("UIWindowPlacement"); }

Json::Value Settings::ToJson() {
  Json::Value defaults(Json::objectValue);
  for (const char* key :
       {"SplitTunnel", "DisableTimeouts", "VPN", "LocalHttpProxyPort", "LocalSocksProxyPort",
        "UpstreamProxyPort", "SkipUpstreamProxy", "SystrayMinimize"}) {
    defaults[key] = 0;
  }
  for (const char* key : {"UpstreamProxyHostname", "UpstreamProxyUsername", "UpstreamProxyPassword",
                          "UpstreamProxyDomain", "EgressRegion"}) {
    defaults[key] = "";
  }

  Json::Value json(Json::objectValue);
  json["defaults"] = defaults;
  json["SplitTunnel"] = SplitTunnel() ? 1 : 0;
  json["DisableTimeouts"] = DisableTimeouts() ? 1 : 0;
  json["VPN"] = Transport() == kTransportVpn ? 1 : 0;
  json["LocalHttpProxyPort"] = Json::UInt(LocalHttpProxyPort());
  json["LocalSocksProxyPort"] = Json::UInt(LocalSocksProxyPort());
  json["UpstreamProxyHostname"] = UpstreamProxyHostname();
  json["UpstreamProxyUsername"] = UpstreamProxyUsername();
  json["UpstreamProxyPassword"] = UpstreamProxyPassword();
  json["UpstreamProxyDomain"] = UpstreamProxyDomain();
  json["UpstreamProxyPort"] = Json::UInt(UpstreamProxyPort());
  json["SkipUpstreamProxy"] = SkipUpstreamProxy() ? 1 : 0;
  json["EgressRegion"] = EgressRegion();
  json["SystrayMinimize"] = SystrayMinimize() ? 1 : 0;
  return json;
}

bool Settings::FromJson(const std::string& json, bool& reconnectRequired) {
  reconnectRequired = false;
  Json::Value root;
  if (!ParseJsonLenient(json, root)) {
    PostLogMessage(LogSensitivity::Plain, false, L"Failed to save settings!");
    return false;
  }

  AutoMUTEX lock(SettingsMutex());
  SettingsSaver saver(root);
  try {
    StoreSettings(saver);
  } catch (const std::exception& e) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s:%d: JSON parse exception: %S", L"Settings::FromJson",
                   293, std::string(e.what()));
    return false;
  }
  reconnectRequired = saver.ReconnectRequired();
  return true;
}
