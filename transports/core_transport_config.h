#pragma once
// The files that tell the tunnel-core program what to do before each start: a
// JSON configuration and, unless it only serves as a URL proxy, a server list.
// The configuration combines the build values, the user's settings, the device
// region and the mode of the run.

#include <string>

#include <json/value.h>

#include "config/build_values.h"
#include "common/server_entry.h"

// The three runs, told apart by the transport's temporary server entry.
enum class CoreTransportMode {
  Normal,               // no temporary entry: the main connection
  TemporaryConnection,  // an entry with an address: one server, for a server request
  UrlProxy,             // an entry without an address: no tunnel, the URL proxy
};
CoreTransportMode CoreTransportModeOf(const ServerEntry* tempConnectServerEntry);

// The stored list whose front goes into the server list file: the tunnel-core
// transport's own list.
inline constexpr const char* kCoreTransportServerListValue = "ServersCoreTransport";
// How many stored entries the server list file carries at most.
inline constexpr size_t kCoreTransportStoredServerLimit = 30;

struct CoreTransportConfigInputs {
  // The transport's temporary server entry, or none; not owned.
  const ServerEntry* tempConnectServerEntry = nullptr;
  // True while the connection manager's current transport carries all of the
  // system's traffic and is connected: the program then needs no upstream proxy.
  bool systemTunnelConnected = false;
  // The build's server entry lines, written first into the server list file.
  std::string embeddedServerList = BUILTIN_SERVER_LIST;
  // The upgrade download URLs: the build's JSON array text.
  std::string upgradeDownloadUrls = UPGRADE_FETCH_URLS;
  // The registry value of the stored list (falling back to "Servers").
  std::string storedServerListValue = kCoreTransportServerListValue;
};

struct CoreTransportParameterFiles {
  std::wstring configPath;
  // Empty in URL-proxy mode.
  std::wstring serverListPath;
  // Where the program puts a downloaded upgrade; empty unless normal.
  std::wstring upgradeDownloadPath;
};

// Writes the files into the application-data folder. The configuration can hold
// the upstream proxy's credentials: it is 0600 in a 0700 folder, the credentials
// are percent-encoded as URL userinfo, and the transport deletes the file once
// the program has stopped. False, with one log line, when a folder or file
// cannot be made; throws the parse error of a damaged stored list before any
// file is written. Called on the transport's worker thread.
bool WriteCoreTransportParameterFiles(const CoreTransportConfigInputs& inputs,
                                      CoreTransportParameterFiles& files);

// Keeps the ports a normal run's program listens on, so that the next run offers
// them again (registry values "LastLocalSOCKSProxyPort" and
// "LastLocalHTTPProxyPort"): programs pointed at them keep working when the
// program or the client starts again. Called on the transport's worker thread.
void RememberLocalProxyPorts(int socksPort, int httpPort);

// The JSON array in the text, or null after a log line when it is not one.
// May be called from any thread.
Json::Value loadJSONArray(const std::string& jsonText);
