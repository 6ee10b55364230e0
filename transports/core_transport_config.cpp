#include "transports/core_transport_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/tunnel_core_protocol.h"
#include "config/registry_functions.h"
#include "config/settings.h"
#include "diagnostics/log.h"
#include "platform/error_text.h"
#include "platform/paths.h"
#include "proxy/system_proxy_settings.h"
#include "servers/server_list.h"
#include "util/files.h"
#include "util/device_region.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace {

constexpr const wchar_t* kContext = L"CoreTransport::WriteParameterFiles";

// The line of the format, with the error number, followed by the file or
// folder (when known) and the error in words.
void LogFailure(const wchar_t* format, int error, const std::filesystem::path& where) {
  std::string reason = platform::SystemErrorText(error);
  if (!where.empty()) reason = platform::PathForLog(where) + ": " + reason;
  PostLogMessage(LogSensitivity::Plain, false, std::wstring(format) + L": %S", kContext, error, reason);
}

// The same for the last error (errno) on a file or folder named in wide text.
void LogFailure(const wchar_t* format, const std::wstring& where) {
  const int error = errno;
  LogFailure(format, error, WStringToUTF8(where));
}

// mkdir that accepts a folder that is already there.
bool CreateFolder(const std::wstring& path) {
  if (mkdir(WStringToUTF8(path).c_str(), 0700) == 0 || errno == EEXIST) return true;
  LogFailure(L"%s - create directory failed (%d)", path);
  return false;
}

// Removes a folder made for this run, with what may be in it by now.
void RemoveFolder(const std::wstring& path) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(WStringToUTF8(path), ignored);
}

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  return !folder.empty() && folder.back() == L'/' ? folder + name : folder + L"/" + name;
}

// The stored "[domain\]user:password@host" as URL userinfo and host. The host
// follows the last "@", for a user name or password may hold one; the user name
// ends at the first ":", for a Basic user name cannot hold one.
std::string UpstreamProxyUserInfoAndHost(const std::string& fullHostname) {
  const size_t at = fullHostname.rfind('@');
  if (at == std::string::npos) return fullHostname;
  const std::string credentials = fullHostname.substr(0, at);
  const size_t colon = credentials.find(':');
  std::string userInfo = PercentEncodeComponent(credentials.substr(0, colon));
  if (colon != std::string::npos) userInfo += ":" + PercentEncodeComponent(credentials.substr(colon + 1));
  return userInfo + fullHostname.substr(at);
}

struct UpstreamProxyChoice {
  // "[userinfo@]host:port", or empty for none.
  std::string address;
  // The hosts reached without it: only the user's own proxy settings have a list.
  std::string bypass;
};

// The proxy the program must reach the network through, if any.
UpstreamProxyChoice ChooseUpstreamProxy(bool systemTunnelConnected) {
  // A system-wide tunnel that is up already carries the program's traffic.
  if (systemTunnelConnected || Settings::SkipUpstreamProxy()) return {};
  const std::string host = Settings::UpstreamProxyFullHostname();
  const unsigned int port = Settings::UpstreamProxyPort();
  if (!host.empty() && port != 0 && Settings::UpstreamProxyType() == "https") {
    return {UpstreamProxyUserInfoAndHost(host) + ":" + std::to_string(port), {}};
  }
  const ProxyHostPorts native = GetNativeDefaultProxyInfo();
  if (!native.httpsHost.empty()) {
    return {WStringToUTF8(native.httpsHost) + ":" + std::to_string(native.httpsPort),
            WStringToUTF8(GetNativeDefaultProxyBypass())};
  }
  return {};
}

// Where the program's local proxies listened when a normal run last connected.
constexpr const char* kLastHttpProxyPortValue = "LastLocalHTTPProxyPort";
constexpr const char* kLastSocksProxyPortValue = "LastLocalSOCKSProxyPort";

// The last run's port, offered when the user has set none; the program falls
// back to a free one when it is taken.
void AddPreferredPort(Json::Value& config, const char* key, unsigned int configured, const char* lastValue) {
  const std::uint32_t last = ReadRegistryDwordValue(lastValue);
  if (configured == 0 && last > 0 && last <= 65535) config[key] = static_cast<int>(last);
}

Json::Value AlwaysPresentMembers(const std::wstring& dataStoreDirectory,
                                 const std::string& upgradeDownloadUrls) {
  Json::Value config(Json::objectValue);
  config[coreprotocol::kClientPlatformKey] = "Windows";
  config[coreprotocol::kClientVersionKey] = CLIENT_VERSION;
  config[coreprotocol::kPropagationChannelIdKey] = PROPAGATION_CHANNEL_ID;
  config[coreprotocol::kSponsorIdKey] = SPONSOR_ID;
  config[coreprotocol::kRemoteServerListUrlsKey] = loadJSONArray(SERVER_LIST_FETCH_URLS);
  config[coreprotocol::kObfuscatedServerListRootUrlsKey] = loadJSONArray(OSL_ROOT_URLS);
  config[coreprotocol::kRemoteServerListSignaturePublicKeyKey] = SERVER_LIST_SIGNING_KEY;
  config[coreprotocol::kDataStoreDirectoryKey] = WStringToUTF8(dataStoreDirectory);
  config[coreprotocol::kUseIndistinguishableTlsKey] = true;
  config[coreprotocol::kDeviceRegionKey] = WStringToUTF8(GetDeviceRegion());
  config[coreprotocol::kEmitDiagnosticNoticesKey] = true;
  config[coreprotocol::kUpgradeDownloadUrlsKey] = loadJSONArray(upgradeDownloadUrls);
  config[coreprotocol::kUpgradeDownloadClientVersionHeaderKey] = "x-amz-meta-tovrane-client-version";
  return config;
}

void AddOptionalMembers(Json::Value& config, bool systemTunnelConnected) {
  const UpstreamProxyChoice upstreamProxy = ChooseUpstreamProxy(systemTunnelConnected);
  if (!upstreamProxy.address.empty()) {
    config[coreprotocol::kUpstreamProxyUrlKey] = "http://" + upstreamProxy.address;
    if (!upstreamProxy.bypass.empty()) config[coreprotocol::kUpstreamProxyBypassKey] = upstreamProxy.bypass;
  }
  if (Settings::SplitTunnel()) {
    config[coreprotocol::kSplitTunnelRoutesUrlFormatKey] = ROUTES_URL_FORMAT;
    config[coreprotocol::kSplitTunnelRoutesSignaturePublicKeyKey] = ROUTES_SIGNING_KEY;
    config[coreprotocol::kSplitTunnelDnsServerKey] = "8.8.4.4";
  }
  if (Settings::DisableTimeouts()) {
    for (const char* key :
         {coreprotocol::kTunnelConnectTimeoutKey, coreprotocol::kTunnelPortForwardDialTimeoutKey,
          coreprotocol::kTunnelSshKeepAliveProbeTimeoutKey,
          coreprotocol::kTunnelSshKeepAlivePeriodicTimeoutKey, coreprotocol::kFetchRemoteServerListTimeoutKey,
          coreprotocol::kApiServerTimeoutKey, coreprotocol::kFetchRoutesTimeoutKey,
          coreprotocol::kHttpProxyOriginServerTimeoutKey}) {
      config[key] = 0;
    }
  }
}

// The members of a one-off run; in URL-proxy mode also a data store of its own,
// so that it never shares one with the main run's program: its folder is given
// in madeFolder, for the caller to remove should a later step fail.
bool AddOneOffMembers(Json::Value& config, const ServerEntry& tempConnectServerEntry, CoreTransportMode mode,
                      std::wstring& madeFolder) {
  config[coreprotocol::kDisableApiKey] = true;
  config[coreprotocol::kDisableRemoteServerListFetcherKey] = true;
  config[coreprotocol::kTargetServerEntryKey] = Hexlify(tempConnectServerEntry.ToString());
  config[coreprotocol::kEgressRegionKey] = "";
  if (mode == CoreTransportMode::TemporaryConnection) {
    config[coreprotocol::kEstablishTunnelTimeoutKey] = 20;
    return true;
  }
  std::wstring uniqueFolder;
  if (!CreateUniqueTempDirectory(uniqueFolder)) {
    const int error = errno;
    LogFailure(L"%s - GetUniqueTempDir failed (%d)", error, platform::PrivateTempDirectory().value_or(""));
    return false;
  }
  std::wstring shortFolder;
  if (!GetShortPath(uniqueFolder, shortFolder)) {
    LogFailure(L"%s - GetShortPathName failed (%d)", uniqueFolder);
    RemoveFolder(uniqueFolder);
    return false;
  }
  madeFolder = uniqueFolder;
  config[coreprotocol::kDataStoreDirectoryKey] = WStringToUTF8(shortFolder);
  return true;
}

bool AddNormalMembers(Json::Value& config, const std::wstring& dataDirectory,
                      const std::wstring& shortDataDirectory, CoreTransportParameterFiles& files) {
  config[coreprotocol::kEgressRegionKey] = Settings::EgressRegion();
  config[coreprotocol::kLocalHttpProxyPortKey] = static_cast<int>(Settings::LocalHttpProxyPort());
  config[coreprotocol::kLocalSocksProxyPortKey] = static_cast<int>(Settings::LocalSocksProxyPort());
  AddPreferredPort(config, coreprotocol::kPreferredLocalHttpProxyPortKey, Settings::LocalHttpProxyPort(),
                   kLastHttpProxyPortValue);
  AddPreferredPort(config, coreprotocol::kPreferredLocalSocksProxyPortKey, Settings::LocalSocksProxyPort(),
                   kLastSocksProxyPortValue);
  config[coreprotocol::kRemoteServerListDownloadFilenameKey] =
      WStringToUTF8(Join(dataDirectory, L"remote_server_list"));
  const std::wstring oslFolder = Join(dataDirectory, L"osl");
  if (!CreateFolder(oslFolder)) return false;
  config[coreprotocol::kObfuscatedServerListDownloadDirectoryKey] = WStringToUTF8(oslFolder);
  files.upgradeDownloadPath = Join(shortDataDirectory, L"tovrane3.exe.upgrade");
  config[coreprotocol::kUpgradeDownloadFilenameKey] = WStringToUTF8(files.upgradeDownloadPath);
  return true;
}

// The build's lines as they are, then the front of the stored list; a damaged
// stored line is left out rather than costing the attempt every other server.
std::string ServerListFileText(const CoreTransportConfigInputs& inputs) {
  ServerEntries stored = ServerList::SalvageListFromRegistryValue(inputs.storedServerListValue);
  if (stored.size() > kCoreTransportStoredServerLimit) stored.resize(kCoreTransportStoredServerLimit);
  std::string text = inputs.embeddedServerList;
  if (!text.empty() && !stored.empty()) text += "\n";
  return text + ServerList::EncodeServerEntries(stored);
}

}  // namespace

CoreTransportMode CoreTransportModeOf(const ServerEntry* tempConnectServerEntry) {
  if (tempConnectServerEntry == nullptr) return CoreTransportMode::Normal;
  return tempConnectServerEntry->ipAddress.empty() ? CoreTransportMode::UrlProxy
                                                   : CoreTransportMode::TemporaryConnection;
}

bool WriteCoreTransportParameterFiles(const CoreTransportConfigInputs& inputs,
                                      CoreTransportParameterFiles& files) {
  files = CoreTransportParameterFiles{};
  const CoreTransportMode mode = CoreTransportModeOf(inputs.tempConnectServerEntry);

  // The folder is named for the client ("Tovrane3") and private to the user.
  const std::filesystem::path dataFolder = platform::ApplicationDataDirectory();
  if (!platform::EnsurePrivateDirectory(dataFolder)) {
    LogFailure(L"%s - create directory failed (%d)", errno, dataFolder);
    return false;
  }
  const std::wstring dataDirectory = UTF8ToWString(dataFolder.string());
  std::wstring shortDataDirectory;
  if (!GetShortPath(dataDirectory, shortDataDirectory)) {
    LogFailure(L"%s - GetShortPathName failed (%d)", dataDirectory);
    return false;
  }

  Json::Value config = AlwaysPresentMembers(shortDataDirectory, inputs.upgradeDownloadUrls);
  AddOptionalMembers(config, inputs.systemTunnelConnected);
  std::wstring madeFolder;
  const bool membersAdded = mode == CoreTransportMode::Normal
                                ? AddNormalMembers(config, dataDirectory, shortDataDirectory, files)
                                : AddOneOffMembers(config, *inputs.tempConnectServerEntry, mode, madeFolder);
  if (!membersAdded) return false;

  const std::string serverListText = mode == CoreTransportMode::UrlProxy ? "" : ServerListFileText(inputs);
  const std::wstring configPath =
      Join(dataDirectory, mode == CoreTransportMode::UrlProxy ? L"url_proxy.config" : L"tovrane.config");
  if (!WriteFile(configPath, WriteCompactJson(config))) {
    LogFailure(L"%s - write config file failed (%d)", configPath);
    // A failed attempt leaves nothing of its own behind.
    RemoveFolder(madeFolder);
    return false;
  }
  files.configPath = configPath;
  if (mode == CoreTransportMode::UrlProxy) return true;

  files.serverListPath = Join(dataDirectory, L"server_list.dat");
  if (!WriteFile(files.serverListPath, serverListText)) {
    LogFailure(L"%s - write server list file failed (%d)", files.serverListPath);
    return false;
  }
  return true;
}

void RememberLocalProxyPorts(int socksPort, int httpPort) {
  if (socksPort > 0) WriteRegistryDwordValue(kLastSocksProxyPortValue, static_cast<std::uint32_t>(socksPort));
  if (httpPort > 0) WriteRegistryDwordValue(kLastHttpProxyPortValue, static_cast<std::uint32_t>(httpPort));
}

Json::Value loadJSONArray(const std::string& jsonText) {
  constexpr const wchar_t* kLoadContext = L"loadJSONArray";
  Json::Value value;
  std::string errors;
  try {
    if (!ParseJsonLenient(jsonText, value, &errors)) {
      PostLogMessage(LogSensitivity::Plain, false, L"%s: JSON parse failed: %S", kLoadContext, errors);
      return Json::Value();
    }
    if (!value.isArray()) {
      PostLogMessage(LogSensitivity::Plain, false, L"%s: unexpected type", kLoadContext);
      return Json::Value();
    }
  } catch (const std::exception& error) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s: JSON exception: %S", kLoadContext,
                   std::string(error.what()));
    return Json::Value();
  }
  return value;
}
