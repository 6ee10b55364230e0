#pragma once
// The three ways the transports, the local proxy and the upgrade download reach
// the connection manager, which implements them. They are declared here, below
// the manager, so that their callers never include core/. Each is called on the
// caller's worker thread.

#include <map>
#include <string>

class ILocalProxyStatsCollector {
 public:
  // Hands over the traffic statistics of the connection; final is true for the
  // last hand-over. True when they reached the server.
  virtual bool ReportTrafficStats(bool final, const std::map<std::string, int>& pageViews,
                                  const std::map<std::string, int>& httpsRequests,
                                  unsigned long long bytesTransferred) = 0;
  virtual ~ILocalProxyStatsCollector() = default;
};

class IReconnectStateReceiver {
 public:
  // The tunnel dropped, or came back, without the connection ending.
  virtual void NoteReconnecting() = 0;
  virtual void NoteReconnected() = 0;
  virtual ~IReconnectStateReceiver() = default;
};

class IUpgradePaver {
 public:
  // Writes the complete new executable over the running one; true when written.
  virtual bool PaveUpgrade(const std::string& bytes) = 0;
  virtual ~IUpgradePaver() = default;
};
