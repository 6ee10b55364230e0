#pragma once
// The local HTTP proxy that runs beside transports whose client runs the
// session protocol (the VPN): a worker that starts the proxy program the client
// carries (resource 132) on a free localhost port, points the attempt's proxy
// settings at it, checks it every tick, turns the records it writes into
// traffic statistics for the connection manager, and stops it. A program that
// dies while the connection is up ends the connection as an unexpected
// disconnect.
//
// The statistics: page views and HTTPS requests are reduced to buckets by the
// handshake's rules, the bytes are summed, and the totals are handed over on a
// randomised schedule of five to ten minutes, earlier when many distinct
// buckets have collected, and once more, as final, when the connection stops. A
// hand-over that fails keeps everything for the next one and puts that one off.
//
// This sits above transports/, whose interfaces it implements, and below the
// program, which hands MakeLocalProxy to the transport connections.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/sync.h"
#include "proxy/system_proxy_settings.h"
#include "servers/session_info.h"
#include "transports/local_proxy_interface.h"
#include "transports/manager_callbacks.h"

// The file name under which the program is extracted to the temporary folder.
inline constexpr const wchar_t* kLocalProxyExecutableName = L"tovrane3-polipo.exe";

// The system's millisecond tick count, which wraps at 2^32.
uint32_t SystemTickCount();

struct LocalProxyOptions {
  // The tick count the statistics schedule is kept by. Called on the worker thread.
  std::function<uint32_t()> tickCount = SystemTickCount;
};

class LocalProxy : public ILocalProxy {
 public:
  // Neither is owned; both outlive the proxy. Without a collector the
  // statistics are counted and dropped when due.
  LocalProxy(ILocalProxyStatsCollector* statsCollector, SystemProxySettings& systemProxySettings,
             LocalProxyOptions options = {});
  // Stops the worker, then cleans up with sending allowed: a last chance for
  // final statistics that were never sent.
  ~LocalProxy() override;

  // Takes the session's page-view and HTTPS-request rules. Called on the
  // connection's thread.
  void UpdateSessionInfo(const SessionInfo& sessionInfo) override;

 protected:
  // All four run on the worker thread.
  bool DoStartup() override;
  bool DoPeriodicCheck() override;
  void StopImminent() override;
  void DoShutdown(bool cleanly) override;

  // The statistics, on the worker thread. Protected so that tests can feed
  // records without a program.
  // Reads what the program wrote and hands the statistics over when due;
  // false only when the pipe could not be asked how much is waiting.
  bool ProcessStatsAndStatus(bool final);
  // Handles the records of one chunk of output, up to its first NUL.
  void ParsePolipoOutput(std::string_view output);
  void UpsertPageView(const std::string& url);
  void UpsertHttpsRequest(std::string hostAndPort);
  const std::map<std::string, int>& PageViewCounts() const { return pageViewCounts_; }
  const std::map<std::string, int>& HttpsRequestCounts() const { return httpsRequestCounts_; }
  unsigned long long BytesTransferred() const { return bytesTransferred_; }

 private:
  bool StartPolipo(int port);
  // Stops the program and forgets its pipe; with allowSendingStats, hands
  // over the final statistics when that was not done yet and bytes were counted.
  void Cleanup(bool allowSendingStats);
  // One hand-over to the collector; true when the statistics reached the server.
  bool HandOver(bool final);
  // The bucket of a text by the first rule that matches it whole.
  static std::string Bucket(const std::vector<RegexReplace>& rules, const std::string& text);

  const LocalProxyOptions options_;
  // Guards the rules and the count maps against the connection's thread.
  platform::Mutex mutex_;
  ILocalProxyStatsCollector* const statsCollector_;
  std::wstring polipoPath_;
  SystemProxySettings& systemProxySettings_;
  std::optional<platform::Process> process_;
  platform::FileDescriptor outputPipe_;
  uint32_t lastStatsSendTime_ = 0;
  std::map<std::string, int> pageViewCounts_;
  std::map<std::string, int> httpsRequestCounts_;
  unsigned long long bytesTransferred_ = 0;
  std::vector<RegexReplace> pageViewRegexes_;
  std::vector<RegexReplace> httpsRequestRegexes_;
  bool finalStatsSent_ = false;
  std::set<std::string> unproxiedHosts_;
};

// The factory the transport connections are given.
std::unique_ptr<ILocalProxy> MakeLocalProxy(ILocalProxyStatsCollector* statsCollector,
                                            SystemProxySettings& systemProxySettings);
