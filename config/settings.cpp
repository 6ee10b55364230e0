/*
 * Keeps the user's settings in the registry and translates them to and from the JSON that the
 * settings page uses. A save passes through three stages: FromJson parses the text,
 * ReadPageSettings turns it into a checked PageSettings, and StoreSettings writes that under the
 * settings mutex through a SettingsSaver, which notes whether a stored value differs from the one
 * before. Reading goes the other way, from the getters into ToJson. The upstream proxy's host,
 * user, password and domain share one protected registry value, joined on saving and split again
 * by the getters. Page keys and registry names differ in places, so each has to be matched with
 * its own counterpart.
 */
#include "config/settings.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "config/registry_functions.h"
#include "diagnostics/log.h"
#include "platform/data_protection.h"
#include "platform/sync.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace {

// Exclusive bound: 65535 is the highest port accepted, both from the registry and from the page.
constexpr unsigned int kPortLimit = 65536;
const std::wstring kTransportVpn = L"VPN";
const std::wstring kTransportCore = L"CoreTransport";
constexpr const char* kUpstreamProxyValue = "SSHParentProxyHostname";

// The upstream proxy value rests as this prefix followed by the Base64 (one line)
// of its protected bytes. Any other stored text is a value from before protection
// and is taken as plain text.
constexpr std::string_view kProtectedPrefix = "protected:";

// A stored 65535 comes back as it is, while 65536 gives 0, the same result as for a missing value.
unsigned int ReadPort(const std::string& name) {
  std::uint32_t port = ReadRegistryDwordValue(name);
  return port < kPortLimit ? port : 0;
}

std::string ReadText(const std::string& name) { return ReadRegistryStringSetting(name, ""); }

// Text without the prefix is returned unchanged, so an older plain value stays readable; the next
// successful save of a non-empty value rewrites it in the protected form.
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
  // Stays empty when the proxy is cleared: the empty text is written without prefix or protection,
  // and Unprotect hands it back as empty.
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
    // Line breaks put in by the encoder are taken out here, because the stored form is a single
    // line.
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

// Domain "CORP", user "ann", password "pw" and host "proxy" give "CORP\ann:pw@proxy"; without the
// domain it is "ann:pw@proxy". If the user or the password is missing, the host is kept alone and
// the domain is dropped with the rest.
std::string CombineUpstreamProxy(const std::string& user, const std::string& password,
                                 const std::string& domain, const std::string& host) {
  if (user.empty() || password.empty()) {
    return host;
  }
  std::string prefix = domain.empty() ? std::string() : domain + "\\";
  return prefix + user + ":" + password + "@" + host;
}

// The page's values, every one read and checked before the first is stored, so
// that a save is refused whole: a wrongly typed or out-of-range value never leaves
// the settings half changed.
struct PageSettings {
  int splitTunnel, disableTimeouts;
  std::wstring transport;
  std::uint32_t localHttpProxyPort, localSocksProxyPort;
  std::string upstreamProxy;
  std::uint32_t upstreamProxyPort;
  int skipUpstreamProxy;
  std::string egressRegion;
  int systrayMinimize;
};

// Throws std::exception with the key's name when a value has the wrong kind.
class PageReader {
 public:
  // Holds a reference, so the JSON value must outlive the reader. The object check comes first
  // because the lookups by key below need an object.
  explicit PageReader(const Json::Value& root) : root_(root) {
    if (!root_.isObject()) throw std::invalid_argument("the settings are not a JSON object");
  }

  // A missing key reads as 0, and in Text as "", matching the defaults that ToJson publishes. The
  // conversion throws for a value it cannot turn into a number, such as a word.
  int Integer(const char* key) const { return root_.get(key, 0).asInt(); }
  std::string Text(const char* key) const { return root_.get(key, "").asString(); }

  // 0 asks for an automatic port.
  std::uint32_t Port(const char* key) const {
    const int port = Integer(key);
    // The range is tested while the number is still signed: cast first, -1 would become
    // 4294967295. 0 and 65535 pass, 65536 throws.
    if (port < 0 || port >= static_cast<int>(kPortLimit)) {
      throw std::out_of_range(std::string(key) + " is not a port number: " + std::to_string(port));
    }
    return static_cast<std::uint32_t>(port);
  }

 private:
  const Json::Value& root_;
};

// Touches no stored value, so a throw from one of these reads reaches FromJson before the lock is
// taken or anything is written.
PageSettings ReadPageSettings(const Json::Value& root) {
  const PageReader page(root);
  PageSettings settings;
  settings.splitTunnel = page.Integer("SplitTunnel");
  settings.disableTimeouts = page.Integer("DisableTimeouts");
  // The page knows the transport as a switch, the registry as a name; a non-zero number selects
  // the VPN name.
  settings.transport = page.Integer("VPN") != 0 ? kTransportVpn : kTransportCore;
  settings.localHttpProxyPort = page.Port("LocalHttpProxyPort");
  settings.localSocksProxyPort = page.Port("LocalSocksProxyPort");
  // The four page fields become one text here, so the saver compares and stores them as a unit.
  settings.upstreamProxy =
      CombineUpstreamProxy(page.Text("UpstreamProxyUsername"), page.Text("UpstreamProxyPassword"),
                           page.Text("UpstreamProxyDomain"), page.Text("UpstreamProxyHostname"));
  settings.upstreamProxyPort = page.Port("UpstreamProxyPort");
  settings.skipUpstreamProxy = page.Integer("SkipUpstreamProxy");
  settings.egressRegion = page.Text("EgressRegion");
  settings.systrayMinimize = page.Integer("SystrayMinimize");
  return settings;
}

// Stores values in order, comparing each with what its getter reads; once one
// differs, the later ones are stored without comparing.
class SettingsSaver {
 public:
  // The getter is not called once a change has been seen.
  template <typename Getter, typename Value>
  void NoteChange(Getter getter, const Value& saved) {
    // Must run before the new value is written, or the getter would return the value just saved
    // and no change would show. Once true, the flag stays true.
    reconnectRequired_ = reconnectRequired_ || getter() != saved;
  }

  // Compares as on or off but stores the number itself: going from 1 to 2 writes 2 and does not
  // count as a change.
  void Switch(int value, const std::string& name, bool (*getter)()) {
    NoteChange(getter, value != 0);
    WriteRegistryDwordValue(name, static_cast<std::uint32_t>(value));
  }

  // The getter gives 0 for a missing or out-of-range stored port, so saving 0 over either is no
  // change.
  void Port(std::uint32_t port, const std::string& name, unsigned int (*getter)()) {
    NoteChange(getter, port);
    WriteRegistryDwordValue(name, port);
  }

  void Text(const std::string& text, const std::string& name, std::string (*getter)()) {
    NoteChange(getter, text);
    bool tooLarge = false;
    WriteRegistryStringValue(name, text, tooLarge);
  }

  bool ReconnectRequired() const { return reconnectRequired_; }

 private:
  bool reconnectRequired_ = false;
};

// The names here are the registry's, which may differ from the page's key: "LocalHttpProxyPort" on
// the page is "LocalHTTPProxyPort" here. Each name must be the one that the getter beside it
// reads.
void StoreSettings(const PageSettings& settings, SettingsSaver& saver) {
  saver.Switch(settings.splitTunnel, "SplitTunnel", &Settings::SplitTunnel);
  saver.Switch(settings.disableTimeouts, "DisableTimeouts", &Settings::DisableTimeouts);

  saver.NoteChange(&Settings::Transport, settings.transport);
  bool tooLarge = false;
  WriteRegistryStringValue("Transport", settings.transport, tooLarge);

  saver.Port(settings.localHttpProxyPort, "LocalHTTPProxyPort", &Settings::LocalHttpProxyPort);
  saver.Port(settings.localSocksProxyPort, "LocalSOCKSProxyPort", &Settings::LocalSocksProxyPort);

  // Compared in plain text through the getter, so the outcome does not depend on how the stored
  // form is encoded.
  saver.NoteChange(&Settings::UpstreamProxyFullHostname, settings.upstreamProxy);
  WriteUpstreamProxyValue(settings.upstreamProxy);

  saver.Port(settings.upstreamProxyPort, "SSHParentProxyPort", &Settings::UpstreamProxyPort);
  saver.Switch(settings.skipUpstreamProxy, "SSHParentProxySkip", &Settings::SkipUpstreamProxy);
  saver.Text(settings.egressRegion, "EgressRegion", &Settings::EgressRegion);

  // Never a reason to reconnect.
  WriteRegistryDwordValue("SystrayMinimize", static_cast<std::uint32_t>(settings.systrayMinimize));
}

}  // namespace

void Settings::Initialize() {
  for (const char* name : {"SkipBrowser", "SkipProxySettings", "SkipAutoConnect"}) {
    // The value read is not used; the call is made for its effect of creating the missing entry.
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

// The getters for the parts each come through here, so each of them reads and unprotects the value
// anew.
std::string Settings::UpstreamProxyFullHostname() { return Unprotect(ReadText(kUpstreamProxyValue)); }

std::string Settings::UpstreamProxyHostname() {
  std::string full = UpstreamProxyFullHostname();
  size_t at = full.find('@');
  // Without an "@" the value has no credentials and is the host as a whole.
  return at == std::string::npos ? full : full.substr(at + 1);
}

std::string Settings::UpstreamProxyUsername() {
  std::optional<std::string> credentials = Credentials(UpstreamProxyFullHostname());
  if (!credentials) {
    return "";
  }
  // "CORP\ann:pw" is cut at the colon to "CORP\ann" and then after the backslash to "ann". Cutting
  // at the colon first keeps a backslash in the password from being taken for the domain
  // separator.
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
  // The split is at the first colon, so a password may hold colons itself: "ann:a:b" gives "a:b".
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
  // These defaults have to agree with what PageReader falls back to for a missing key, 0 for
  // numbers and "" for texts.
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
  // Switches go out as 0 or 1, whatever non-zero number is stored.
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
  // Set before the first return, so a refused save never asks for a reconnect.
  reconnectRequired = false;
  Json::Value root;
  if (!ParseJsonLenient(json, root)) {
    PostLogMessage(LogSensitivity::Plain, false, L"Failed to save settings!");
    return false;
  }

  PageSettings settings;
  // Reading is finished before the first write, so a value of the wrong kind returns false with
  // the stored settings untouched.
  try {
    settings = ReadPageSettings(root);
  } catch (const std::exception& e) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s:%d: JSON parse exception: %S", L"Settings::FromJson",
                   293, std::string(e.what()));
    return false;
  }
  // Held across the comparisons and writes, so two saves cannot interleave and mix their values.
  AutoMUTEX lock(SettingsMutex());
  SettingsSaver saver;
  StoreSettings(settings, saver);
  reconnectRequired = saver.ReconnectRequired();
  return true;
}
