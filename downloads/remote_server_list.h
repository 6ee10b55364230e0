#pragma once
// The remote server list: when connecting keeps failing, the connection manager
// fetches a signed list of servers from cloud storage and adds the new ones to
// every transport's list. At most one request every 5 minutes, and none for 6
// hours after a list was downloaded.

#include <functional>
#include <string>

#include "config/build_values.h"
#include "downloads/download_host.h"
#include "downloads/storage_endpoint.h"
#include "net/https_request.h"
#include "encoding/encoding.h"

class ITransportProvider;

// The next fetch after a failed or skipped one, and after a download, in seconds.
inline constexpr long long kRemoteServerListRetrySeconds = 300;
inline constexpr long long kRemoteServerListRefreshSeconds = 21600;

struct RemoteServerListOptions {
  // Receives the servers; not owned, outlives the service. Without it nothing is
  // fetched.
  ITransportProvider* transports = nullptr;
  HTTPSRequestEnvironment environment;
  StorageEndpoint storage = BuildStorageEndpoint();
  std::wstring requestPath = UTF8ToWString(SERVER_LIST_FETCH_PATH);
  std::string signingKey = SERVER_LIST_SIGNING_KEY;
  // Seconds since 1970 (UTC); the system clock when not set.
  std::function<long long()> now;
};

// The manager's fetchRemoteServerList: the whole fetch with its timing, kept in
// the host's next-fetch time. Runs on the server-loop thread under the
// manager's mutex; lets no exception out. A user disconnect does not cut the
// request short, an exit does.
DownloadService FetchRemoteServerListService(RemoteServerListOptions options);
