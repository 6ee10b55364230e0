/*
 * Points each system connection at the local proxy ports, and puts the user's settings back from
 * lists saved as JSON in the registry. Apply reads the connections, rewrites the records, saves
 * them under kTovraneProxyInfoValue and only then sets them; Revert and the start-up repair take
 * their list from SettingsToRestore and clear that value once setting has succeeded. Both
 * directions go through SetConnections, which sets a record and reads it back.
 * DoStartupSystemProxyWork has to repair before it captures, or the client's own ports would be
 * saved as the user's.
 */
#include "proxy/system_proxy_settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cwctype>
#include <iterator>
#include <regex>
#include <stdexcept>

#include <json/value.h>

#include "config/registry_functions.h"
#include "diagnostics/log.h"
#include "platform/registry.h"
#include "util/local_port.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace {

constexpr const wchar_t* kLocalBypass = L"<local>";

// Local-proxy ports that saved settings point at when an earlier run left its
// own settings behind instead of the user's.
constexpr int kStaleLocalProxyFirstPort = 8080;
constexpr int kStaleLocalProxyLastPort = 8090;

// Turns a conversion's range_error into false, leaving narrow as it was; SetOneConnection and
// GetConnectionProxy report that as EILSEQ.
bool ToNarrow(const std::wstring& text, std::string& narrow) {
  try {
    narrow = WStringToUTF8(text);
    return true;
  } catch (const std::range_error&) {
    return false;
  }
}

bool ToWide(const std::string& text, std::wstring& wide) {
  try {
    wide = UTF8ToWString(text);
    return true;
  } catch (const std::range_error&) {
    return false;
  }
}

// flagsText is left out because it is filled only for diagnostics. Texts are compared exactly, so
// the same proxy list read back in another spelling counts as different.
bool SameSettings(const ConnectionProxyInfo& a, const ConnectionProxyInfo& b) {
  return a.connectionName == b.connectionName && a.flags == b.flags && a.proxy == b.proxy &&
         a.bypass == b.bypass;
}

// What a revert puts back: the user's own settings, plus "no proxy" for any
// connection that was changed but whose own settings are not known (the saved
// copy is missing or damaged, or the entry appeared later). Without these, such
// a connection would be left pointing at local ports that no longer listen.
std::vector<ConnectionProxyInfo> SettingsToRestore() {
  std::vector<ConnectionProxyInfo> native;
  std::vector<ConnectionProxyInfo> applied;
  // Reading a damaged value yields an empty list, so either list may be empty here; with the
  // native one empty, each applied connection gets a direct record.
  ReadRegistryProxyInfo(kNativeProxyInfoValue, native);
  ReadRegistryProxyInfo(kTovraneProxyInfoValue, applied);
  for (const auto& record : applied) {
    bool known = false;
    for (const auto& own : native) known = known || own.connectionName == record.connectionName;
    if (known) continue;
    ConnectionProxyInfo direct{record.connectionName, platform::PROXY_TYPE_DIRECT, L"", L"", L""};
    // Phone-book entries come before the default connection, which stays last.
    auto position = native.end();
    // If native holds only the default connection and applied also names "Work", the result is
    // "Work", then the default. The order matters because SetConnections gives up when the default
    // fails to verify, and by then the named entries have been set.
    if (!direct.connectionName.empty() && !native.empty() && native.back().connectionName.empty()) {
      position = std::prev(native.end());
    }
    native.insert(position, direct);
  }
  return native;
}

// "host:port" at its first ":"; the port is the decimal number after it, ended by
// the first non-digit.
void SplitHostPort(const std::wstring& text, std::wstring& host, int& port) {
  host.clear();
  port = 0;
  auto colon = text.find(L':');
  if (colon == std::wstring::npos) return;
  host = text.substr(0, colon);
  long long value = 0;
  // Digits are taken only while value is at most INT_MAX / 10, so it cannot overflow, and the min
  // below brings it within int. "proxy:8080/x" gives host "proxy" and port 8080; "proxy:" gives
  // port 0.
  for (size_t i = colon + 1; i < text.size() && iswdigit(text[i]) && value <= INT_MAX / 10; ++i) {
    value = value * 10 + (text[i] - L'0');
  }
  port = static_cast<int>(std::min<long long>(value, INT_MAX));
}

ProxyHostPorts ParseProxyHostPorts(std::uint32_t flags, const std::wstring& text) {
  ProxyHostPorts parts;
  if (!(flags & platform::PROXY_TYPE_PROXY) || text.find(L':') == std::wstring::npos) return parts;
  // A text with no "=" names one proxy for all protocols, so "proxy:3128" fills the http, https
  // and socks parts alike.
  if (text.find(L'=') == std::wstring::npos) {
    SplitHostPort(text, parts.httpHost, parts.httpPort);
    SplitHostPort(text, parts.httpsHost, parts.httpsPort);
    SplitHostPort(text, parts.socksHost, parts.socksPort);
    return parts;
  }
  size_t position = 0;
  while (position < text.size()) {
    auto equals = text.find(L'=', position);
    if (equals == std::wstring::npos) break;
    const std::wstring type = text.substr(position, equals - position);
    auto end = text.find(L';', equals + 1);
    const std::wstring value =
        text.substr(equals + 1, (end == std::wstring::npos ? text.size() : end) - equals - 1);
    // Types match exactly and others are passed over: "http=a:1;ftp=b:2;https=c:3" fills http with
    // a and 1, https with c and 3, and leaves socks empty. A type given twice keeps its last
    // value.
    if (type == L"http") SplitHostPort(value, parts.httpHost, parts.httpPort);
    if (type == L"https") SplitHostPort(value, parts.httpsHost, parts.httpsPort);
    if (type == L"socks") SplitHostPort(value, parts.socksHost, parts.socksPort);
    if (end == std::wstring::npos) break;
    position = end + 1;
  }
  return parts;
}

ProxyHostPorts DefaultProxyHostPorts(const char* valueName) {
  std::vector<ConnectionProxyInfo> list;
  ReadRegistryProxyInfo(valueName, list);
  for (const auto& record : list) {
    if (record.connectionName.empty()) return ParseProxyHostPorts(record.flags, record.proxy);
  }
  return {};
}

std::wstring DefaultHttpsProxy(const char* valueName) {
  ProxyHostPorts parts = DefaultProxyHostPorts(valueName);
  if (parts.httpsHost.empty()) return L"";
  // Port 0 means none was read, so "proxy:" comes back as "proxy" rather than "proxy:0".
  return parts.httpsPort != 0 ? parts.httpsHost + L":" + std::to_wstring(parts.httpsPort) : parts.httpsHost;
}

std::vector<std::wstring> SplitEntries(const std::wstring& text) {
  std::vector<std::wstring> entries;
  size_t start = 0;
  // For the last entry end becomes text.size(), which moves start past the size and ends the loop.
  // Empty entries are dropped: "a;;b;" gives "a" and "b".
  while (start <= text.size()) {
    auto end = text.find(L';', start);
    if (end == std::wstring::npos) end = text.size();
    if (end > start) entries.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

std::wstring SanitizeProxyEntry(const std::wstring& entry) {
  struct Rule {
    const wchar_t* host;
    const wchar_t* placeholder;
  };
  // The first matching rule wins, so narrow ones come before wide ones: "localhost" would also fit
  // the [NONFQDN] rule, and a dotted IPv4 address the [FQDN] one. The group in the first rule is
  // non-capturing so that the port stays match[3].
  static const Rule kRules[] = {
      {L"(?:localhost|127\\.0\\.0\\.1)", L"[LOCALHOST]"},
      {L"\\d+\\.\\d+\\.\\d+\\.\\d+", L"[IPV4]"},
      {L"\\[[0-9a-f:]+\\]", L"[IPV6]"},
      {L"[\\w-]+", L"[NONFQDN]"},
      {L"[\\w.-]+", L"[FQDN]"},
  };
  for (const auto& rule : kRules) {
    // The port is required: "https=proxy:3128" becomes "https=[NONFQDN]:3128", whereas "proxy"
    // alone fits no rule and comes out as [UNMATCHED], which shows nothing of the text.
    const std::wregex pattern(std::wstring(L"^(\\w+=)?([a-z]+://)?") + rule.host + L"(:\\d+)$",
                              std::regex::ECMAScript | std::regex::icase);
    std::wsmatch match;
    if (std::regex_match(entry, match, pattern)) {
      return match[1].str() + rule.placeholder + match[2].str() + match[3].str();
    }
  }
  return L"[UNMATCHED]";
}

std::wstring SanitizeProxy(const std::wstring& proxy) {
  std::wstring sanitized;
  for (const auto& entry : SplitEntries(proxy)) {
    if (!sanitized.empty()) sanitized += L';';
    sanitized += SanitizeProxyEntry(entry);
  }
  return sanitized;
}

std::wstring SanitizeBypass(const std::wstring& bypass) {
  std::wstring sanitized;
  for (const auto& entry : SplitEntries(bypass)) {
    sanitized += entry == kLocalBypass ? L"<local>;" : L"[REDACTED];";
  }
  return sanitized;
}

std::wstring FlagsText(std::uint32_t flags) {
  static const std::pair<std::uint32_t, const wchar_t*> kNames[] = {
      {platform::PROXY_TYPE_DIRECT, L"PROXY_TYPE_DIRECT"},
      {platform::PROXY_TYPE_PROXY, L"PROXY_TYPE_PROXY"},
      {platform::PROXY_TYPE_AUTO_PROXY_URL, L"PROXY_TYPE_AUTO_PROXY_URL"},
      {platform::PROXY_TYPE_AUTO_DETECT, L"PROXY_TYPE_AUTO_DETECT"},
  };
  std::wstring text;
  for (const auto& [flag, name] : kNames) {
    if (!(flags & flag)) continue;
    if (!text.empty()) text += L'|';
    text += name;
  }
  return text;
}

// Sets one connection; 0 or the error, which is logged.
int SetOneConnection(const ConnectionProxyInfo& info, const SystemProxyServices& services) {
  std::string name;
  std::string proxy;
  std::string bypass;
  // Stays in place when a text has no UTF-8 form, in which case the settings service is not called
  // at all.
  int error = EILSEQ;
  if (ToNarrow(info.connectionName, name) && ToNarrow(info.proxy, proxy) && ToNarrow(info.bypass, bypass)) {
    error = services.settings->SetConnectionProxy(name, {info.flags, proxy, bypass});
  }
  if (error != 0) PostLogMessage(LogSensitivity::Plain, false, L"InternetSetOption error: %d", error);
  return error;
}

// Sets every record and reads it back; lastError receives the error of a setting
// call that failed.
bool SetConnections(const std::vector<ConnectionProxyInfo>& list, const SystemProxyServices& services,
                    int& lastError) {
  for (const auto& record : list) {
    if (int error = SetOneConnection(record, services)) {
      lastError = error;
      return false;
    }
    ConnectionProxyInfo readBack;
    // A setting call that reports success is not taken as proof: the record has to read back
    // equal, and a failed query counts as a mismatch.
    if (GetConnectionProxy(record.connectionName, readBack, services) && SameSettings(record, readBack)) {
      continue;
    }
    if (!record.connectionName.empty()) {
      std::string name;
      // The result can be ignored: SetOneConnection has already converted this same name, or the
      // loop would have returned above.
      ToNarrow(record.connectionName, name);
      if (services.notices != nullptr) {
        services.notices->AddNotice("SystemProxySettings::SetProxyWarning", name);
      }
      PostLogMessage(LogSensitivity::Plain, false,
                     L"%s:%d: failed to verify proxy setting for non-default connection: %s",
                     L"SetCurrentSystemConnectionsProxy", 348, record.connectionName);
      continue;
    }
    if (services.notices != nullptr) {
      services.notices->AddNotice("SystemProxySettings::SetProxyError", "");
    }
    PostLogMessage(LogSensitivity::Plain, false,
                   L"%s:%d: failed to verify proxy setting for default connection",
                   L"SetCurrentSystemConnectionsProxy", 340);
    return false;
  }
  return true;
}

}  // namespace

SystemProxySettings::SystemProxySettings(SystemProxyServices services) : services_(services) {}

std::wstring SystemProxySettings::GetProxyText() const {
  std::wstring text;
  const std::pair<const wchar_t*, int> entries[] = {
      {L"http=127.0.0.1:", httpPort_}, {L"https=127.0.0.1:", httpsPort_}, {L"socks=127.0.0.1:", socksPort_}};
  for (const auto& [prefix, port] : entries) {
    if (port <= 0) continue;
    if (!text.empty()) text += L';';
    text += prefix + std::to_wstring(port);
  }
  return text;
}

bool SystemProxySettings::Apply(bool allowSkip) {
  const std::wstring proxyText = GetProxyText();
  if (proxyText.empty()) return false;
  std::vector<ConnectionProxyInfo> list;
  // The live list supplies the names to change; its settings are overwritten below. The user's own
  // copy is not saved here but in DoStartupSystemProxyWork.
  if (!GetCurrentSystemConnectionsProxyInfo(list, services_)) return false;
  for (auto& record : list) {
    record.flags = platform::PROXY_TYPE_PROXY;
    record.proxy = proxyText;
    record.bypass = kLocalBypass;
  }
  // Without this record a crash while applied could not be repaired at the next
  // start, so nothing is changed unless it was written.
  if (!WriteRegistryProxyInfo(kTovraneProxyInfoValue, list)) return false;
  // applied_ is not set on this path, so after a first Apply a Revert only clears the record
  // written above and leaves the system's settings alone.
  if (allowSkip && ReadRegistryDwordValue("SkipProxySettings") != 0) return true;
  // Even a failed attempt may have changed some connections already; the revert
  // of the tear-down then puts them back.
  applied_ = true;
  return SetCurrentSystemConnectionsProxy(list, services_);
}

bool SystemProxySettings::Revert() {
  if (!applied_) {
    WriteRegistryProxyInfo(kTovraneProxyInfoValue, {});
    return true;
  }
  // On failure applied_ and the saved record both stay, so Revert can be called again, and
  // RepairLeftOverSystemProxySettings still finds the record if the process ends first.
  if (!SetCurrentSystemConnectionsProxy(SettingsToRestore(), services_)) return false;
  applied_ = false;
  WriteRegistryProxyInfo(kTovraneProxyInfoValue, {});
  return true;
}

LeftOverProxyRepair RepairLeftOverSystemProxySettings(const SystemProxyServices& services) {
  std::vector<ConnectionProxyInfo> applied;
  ReadRegistryProxyInfo(kTovraneProxyInfoValue, applied);
  if (applied.empty()) return LeftOverProxyRepair::NothingLeft;
  int lastError = 0;
  if (!SetConnections(SettingsToRestore(), services, lastError)) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s:%d: SetConnectionProxy: %d",
                   L"DoStartupSystemProxyWork", 715, lastError);
    return LeftOverProxyRepair::Failed;
  }
  // Cleared last: if the process ends before this, the next run finds the record and repeats the
  // repair.
  WriteRegistryProxyInfo(kTovraneProxyInfoValue, {});
  return LeftOverProxyRepair::Restored;
}

void DoStartupSystemProxyWork(const SystemProxyServices& services) {
  // After a failed repair the system may still point at the local ports; capturing now would
  // overwrite the user's saved copy with them.
  if (RepairLeftOverSystemProxySettings(services) == LeftOverProxyRepair::Failed) return;

  // Settings that cannot be read are not the user's: the saved copy stays, since
  // an empty one would make a later revert leave the local ports in place.
  std::vector<ConnectionProxyInfo> current;
  if (GetCurrentSystemConnectionsProxyInfo(current, services)) {
    WriteRegistryProxyInfo(kNativeProxyInfoValue, current);
  }

  const ProxyHostPorts defaults = GetNativeDefaultProxyInfo();
  // The tests run left to right, so the probe is made only for a saved HTTPS proxy on this machine
  // with a port from 8080 to 8090, both included: 8085 is probed, 8091 returns before it.
  if (defaults.httpsHost != L"127.0.0.1" || defaults.httpsPort < kStaleLocalProxyFirstPort ||
      defaults.httpsPort > kStaleLocalProxyLastPort ||
      WaitForConnectability(defaults.httpsPort, 100, nullptr, StopCondition{}) == 0) {
    return;
  }
  std::vector<ConnectionProxyInfo> cleared;
  if (!GetCurrentSystemConnectionsProxyInfo(cleared, services)) return;
  // Only the saved copy is emptied; nothing is set on the system. The names are kept, so
  // SettingsToRestore counts these connections as known and adds no direct records for them.
  for (auto& record : cleared) {
    record.flags = 0;
    record.proxy.clear();
    record.bypass.clear();
  }
  WriteRegistryProxyInfo(kNativeProxyInfoValue, cleared);
}

bool GetCurrentSystemConnectionsProxyInfo(std::vector<ConnectionProxyInfo>& list,
                                          const SystemProxyServices& services) {
  list.clear();
  std::vector<std::string> entries;
  // A phone book that cannot be listed is not fatal: entries is emptied in case it was partly
  // filled, and the default connection is still handled.
  if (int error = services.settings->EnumPhoneBookEntries(entries)) {
    PostLogMessage(LogSensitivity::Plain, false, L"failed to enumerate RAS connections (%d)", error);
    entries.clear();
  }
  std::vector<std::wstring> names;
  for (const auto& entry : entries) {
    std::wstring name;
    if (ToWide(entry, name)) names.push_back(name);
  }
  // Adds the empty name, the default connection, at the end, where SettingsToRestore looks for it
  // in the saved list.
  names.emplace_back();
  for (const auto& name : names) {
    ConnectionProxyInfo info;
    // All or nothing: a partial list saved as the user's settings would lack connections, so one
    // failed query empties it and fails the call.
    if (!GetConnectionProxy(name, info, services)) {
      list.clear();
      return false;
    }
    list.push_back(info);
  }
  return true;
}

bool SetCurrentSystemConnectionsProxy(const std::vector<ConnectionProxyInfo>& list,
                                      const SystemProxyServices& services) {
  int lastError = 0;
  return SetConnections(list, services, lastError);
}

bool SetConnectionProxy(const ConnectionProxyInfo& info, const SystemProxyServices& services) {
  return SetOneConnection(info, services) == 0;
}

bool GetConnectionProxy(const std::wstring& connectionName, ConnectionProxyInfo& info,
                        const SystemProxyServices& services) {
  std::string name;
  platform::ConnectionProxyOptions options;
  int error =
      ToNarrow(connectionName, name) ? services.settings->QueryConnectionProxy(name, options) : EILSEQ;
  ConnectionProxyInfo read{connectionName, options.flags, L"", L"", L""};
  if (error == 0 && (!ToWide(options.proxyServer, read.proxy) || !ToWide(options.proxyBypass, read.bypass))) {
    error = EILSEQ;
  }
  if (error != 0) {
    PostLogMessage(LogSensitivity::Plain, false, L"InternetQueryOption error: %d", error);
    return false;
  }
  // Assigned only after each step has succeeded, so on failure the caller's record is unchanged.
  info = read;
  return true;
}

void ReadRegistryProxyInfo(const std::string& valueName, std::vector<ConnectionProxyInfo>& list) {
  list.clear();
  std::string text;
  if (!ReadRegistryStringValue(valueName, text) || text.empty()) return;
  Json::Value root;
  std::string errors;
  if (!ParseJsonLenient(text, root, &errors)) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s:%d - JSON parse error: %S", L"ReadRegistryProxyInfo",
                   784, errors);
    // Replaces the damaged text with an empty list, so that later reads parse.
    // WriteRegistryProxyInfo does not read the value, so the two cannot call each other in
    // circles.
    WriteRegistryProxyInfo(valueName, {});
    return;
  }
  try {
    // The const reference picks JsonCpp's read-only operator[], which yields null for a missing
    // member instead of inserting one. A missing "proxies" thus gives no records, and a missing
    // "flags" gives 0.
    const Json::Value& document = root;
    for (const Json::Value& item : document["proxies"]) {
      list.push_back({UTF8ToWString(item["name"].asString()), item["flags"].asUInt(), L"",
                      UTF8ToWString(item["proxy"].asString()), UTF8ToWString(item["bypass"].asString())});
    }
  } catch (const std::exception& exception) {
    // A bad record, say one with negative flags, discards those read before it too, so callers see
    // a whole list or none.
    list.clear();
    PostLogMessage(LogSensitivity::Plain, false, L"%s:%d: JSON parse exception: %S", L"ReadRegistryProxyInfo",
                   805, std::string(exception.what()));
    WriteRegistryProxyInfo(valueName, {});
  }
}

bool WriteRegistryProxyInfo(const std::string& valueName, const std::vector<ConnectionProxyInfo>& list) {
  // Typed as an array so that an empty list is stored as an empty "proxies" array rather than
  // null; this is how callers clear a value.
  Json::Value proxies(Json::arrayValue);
  bool tooLarge = false;
  long code = platform::ERROR_REGISTRY_IO_FAILED;
  bool written = false;
  try {
    for (const auto& record : list) {
      Json::Value item(Json::objectValue);
      item["name"] = WStringToUTF8(record.connectionName);
      item["flags"] = Json::UInt(record.flags);
      item["proxy"] = WStringToUTF8(record.proxy);
      item["bypass"] = WStringToUTF8(record.bypass);
      proxies.append(item);
    }
    Json::Value document(Json::objectValue);
    document["proxies"] = proxies;
    written = WriteRegistryStringValue(valueName, WriteCompactJson(document), tooLarge, &code);
  } catch (const std::range_error&) {
    // Text with no UTF-8 form, refused as the wide writer refuses it.
    code = platform::ERROR_INVALID_DATA;
    errno = EILSEQ;
  }
  if (!written) {
    // Copied first, since the calls that build and post the log line may change errno.
    const int error = errno;
    PostLogMessage(LogSensitivity::Plain, false, L"%s:%d: WriteRegistryStringValue error: %d, %d (%S)",
                   L"WriteRegistryProxyInfo", 840, code, error,
                   platform::RegistryFailureText(platform::Hive::CurrentUser, code, error));
  }
  return written;
}

ProxyHostPorts GetNativeDefaultProxyInfo() { return DefaultProxyHostPorts(kNativeProxyInfoValue); }

// Unlike GetNativeDefaultProxyInfo, this does not look at the flags, so a saved bypass list comes
// back even when the proxy flag is off.
std::wstring GetNativeDefaultProxyBypass() {
  std::vector<ConnectionProxyInfo> list;
  ReadRegistryProxyInfo(kNativeProxyInfoValue, list);
  for (const auto& record : list) {
    if (record.connectionName.empty()) return record.bypass;
  }
  return {};
}

std::wstring GetNativeDefaultHttpsProxy() { return DefaultHttpsProxy(kNativeProxyInfoValue); }

std::wstring GetTovraneDefaultHttpsProxy() { return DefaultHttpsProxy(kTovraneProxyInfoValue); }

std::vector<ConnectionProxyInfo> GetSanitizedNativeProxyInfo() {
  std::vector<ConnectionProxyInfo> records;
  ReadRegistryProxyInfo(kNativeProxyInfoValue, records);
  for (auto& record : records) {
    // Only the loaded copy is changed. The empty name is kept, so the default connection can still
    // be told from the redacted ones.
    if (!record.connectionName.empty()) record.connectionName = L"[REDACTED]";
    record.proxy = SanitizeProxy(record.proxy);
    record.bypass = SanitizeBypass(record.bypass);
    record.flagsText = FlagsText(record.flags);
  }
  return records;
}
