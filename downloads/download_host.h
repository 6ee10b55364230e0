#pragma once
// What the downloads need of the connection manager, which implements it: where
// a genuine upgrade is written, and the time of the next remote server list
// fetch, which the manager keeps between fetches.

#include <functional>

#include "transports/manager_callbacks.h"

class IDownloadHost : public IUpgradePaver {
 public:
  // Seconds since 1970 (UTC) before which no remote server list is fetched; 0
  // lets the next fetch happen at once. Both are read and written under the
  // manager's mutex, which a fetch already holds. May be called from any thread.
  virtual long long NextRemoteServerListFetchTime() = 0;
  virtual void SetNextRemoteServerListFetchTime(long long secondsSince1970) = 0;
};

// One whole download, run by the manager with itself as the host.
using DownloadService = std::function<void(IDownloadHost&)>;
