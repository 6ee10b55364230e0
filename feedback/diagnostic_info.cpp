#include "feedback/diagnostic_info.h"

#include <exception>
#include <string>
#include <vector>

#include "config/build_values.h"
#include "config/settings.h"
#include "diagnostics/log.h"
#include "encoding/encoding.h"
#include "platform/network_state.h"
#include "platform/system_info.h"
#include "proxy/system_proxy_settings.h"

namespace {

// Written once on the main thread before any feedback thread exists, so the
// feedback thread reads it without a lock.
platform::InternetConnectionState g_startupConnectionState;

// Our own texts are valid Unicode; one that is not becomes empty rather than
// losing the whole object.
std::string Utf8(const std::wstring& text) {
  try {
    return WStringToUTF8(text);
  } catch (const std::range_error&) {
    return {};
  }
}

Json::Value TovraneInfo() {
  Json::Value tovrane(Json::objectValue);
  tovrane["PROPAGATION_CHANNEL_ID"] = PROPAGATION_CHANNEL_ID;
  tovrane["SPONSOR_ID"] = SPONSOR_ID;
  tovrane["CLIENT_VERSION"] = CLIENT_VERSION;
  tovrane["splitTunnel"] = Settings::SplitTunnel();
  tovrane["selectedTransport"] = Utf8(Settings::Transport());
  return tovrane;
}

Json::Value OsInfo(const platform::OperatingSystemInfo& os) {
  Json::Value info(Json::objectValue);
  info["name"] = os.caption;
  info["version"] = os.version;
  info["codeSet"] = os.codeSet;
  info["countryCode"] = os.countryCode;
  info["freePhysicalMemoryKB"] = Json::Int64(os.freePhysicalMemoryKB);
  info["freeVirtualMemoryKB"] = Json::Int64(os.freeVirtualMemoryKB);
  info["locale"] = os.locale;
  info["architecture"] = os.architecture;
  info["language"] = Json::UInt(os.language);
  info["servicePackMajor"] = Json::Int(os.servicePackMajor);
  info["servicePackMinor"] = Json::Int(os.servicePackMinor);
  info["status"] = os.status;
  info["starter"] = os.starter;
  // The program shows no page yet and so carries no HTML engine whose version
  // could be told; the build machine's WebKitGTK would not be the user's.
  info["mshtmlDLLVersion"] = "";
  return info;
}

Json::Value ConnectionObject(const platform::InternetConnectionState& state) {
  Json::Value connection(Json::objectValue);
  auto flag = [&](bool value) { return state.valid ? Json::Value(value) : Json::Value(Json::nullValue); };
  connection["internetConnected"] = flag(true);
  connection["internetConnectionConfigured"] = flag(state.configured);
  connection["internetConnectionLAN"] = flag(state.lan);
  connection["internetConnectionModem"] = flag(state.modem);
  connection["internetConnectionOffline"] = flag(state.offline);
  connection["internetConnectionProxy"] = flag(state.proxy);
  connection["internetRASInstalled"] = flag(state.rasInstalled);
  return connection;
}

// The user's own proxy settings saved at start-up, with what identifies them
// already replaced by placeholders.
Json::Value OriginalProxies() {
  Json::Value proxies(Json::arrayValue);
  for (const auto& record : GetSanitizedNativeProxyInfo()) {
    Json::Value proxy(Json::objectValue);
    proxy["connectionName"] = Utf8(record.connectionName);
    proxy["flags"] = Utf8(record.flagsText);
    proxy["proxy"] = Utf8(record.proxy);
    proxy["bypass"] = Utf8(record.bypass);
    proxies.append(proxy);
  }
  return proxies;
}

Json::Value NetworkInfo(const platform::InternetConnectionState& current) {
  Json::Value network(Json::objectValue);
  network["Current"]["Internet"] = ConnectionObject(current);
  network["Original"]["Proxy"] = OriginalProxies();
  network["Original"]["Internet"] = ConnectionObject(g_startupConnectionState);
  return network;
}

Json::Value UserInfo(const platform::UserGroupInfo& groups) {
  Json::Value user(Json::objectValue);
  auto member = [&](bool value) { return groups.valid ? Json::Value(value) : Json::Value(Json::nullValue); };
  user["inAdminsGroup"] = member(groups.inAdministrators);
  user["inUsersGroup"] = member(groups.inUsers);
  user["inGuestsGroup"] = member(groups.inGuests);
  user["inPowerUsersGroup"] = member(groups.inPowerUsers);
  return user;
}

// Linux keeps no register of security products to ask, and a product's name
// among the running processes would not say whether it protects anything: none
// found is the honest answer.
Json::Value SecurityInfo() {
  Json::Value security(Json::objectValue);
  security["AntiVirusInfo"] = Json::Value(Json::arrayValue);
  security["AntiSpywareInfo"] = Json::Value(Json::arrayValue);
  security["FirewallInfo"] = Json::Value(Json::arrayValue);
  return security;
}

Json::Value Misc(const platform::OperatingSystemInfo& os) {
  Json::Value misc(Json::objectValue);
  misc["mideastEnabled"] = os.mideastEnabled;
  misc["slowMachine"] = os.slowMachine;
  return misc;
}

Json::Value StatusHistory() {
  Json::Value history(Json::arrayValue);
  for (const auto& entry : GetStatusHistory()) {
    Json::Value line(Json::objectValue);
    line["message"] = Utf8(entry.message);
    line["debug"] = entry.debug;
    line["timestamp!!timestamp"] = Utf8(entry.timestamp);
    history.append(line);
  }
  return history;
}

void FillDiagnosticInfo(Json::Value& info) {
  Json::Value& system = info["SystemInformation"] = Json::Value(Json::objectValue);
  system["TovraneInfo"] = TovraneInfo();
  // A fact that cannot be read keeps its default: the object is made either way.
  platform::OperatingSystemInfo os;
  platform::GetSystemInfo(os);
  platform::InternetConnectionState current;
  platform::GetInternetConnectionState(current);
  platform::UserGroupInfo groups;
  platform::GetUserGroupInfo(groups);
  system["OSInfo"] = OsInfo(os);
  system["NetworkInfo"] = NetworkInfo(current);
  system["UserInfo"] = UserInfo(groups);
  system["SecurityInfo"] = SecurityInfo();
  system["Misc"] = Misc(os);
  info["StatusHistory"] = StatusHistory();
}

}  // namespace

void GetDiagnosticInfo(Json::Value& info) {
  info = Json::Value(Json::objectValue);
  try {
    FillDiagnosticInfo(info);
  } catch (const std::exception&) {
    // Out of memory or a store that failed mid-read: the feedback goes out with
    // the members made so far rather than ending the feedback thread.
  }
}

void TakeStartupConnectionSnapshot() { platform::GetInternetConnectionState(g_startupConnectionState); }
