#pragma once
// The single controller of the client's connection. The user interface asks it to
// start, stop, open the home page and send feedback; its server loop, on a thread
// of its own, connects over the chosen transport, does the post-connect work,
// waits for the connection to end and reconnects until it is told to stop or meets
// a failure that cannot be retried.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/connection_services.h"
#include "platform/sync.h"
#include "platform/thread_role.h"
#include "servers/session_info.h"
#include "transports/manager_callbacks.h"

enum class ManagerState : int { Stopped = 0, Starting = 1, Connected = 2, Stopping = 3 };

// The manager is the downloads' host, and so also the one upgrade paver.
class ConnectionManager : public ILocalProxyStatsCollector,
                          public IReconnectStateReceiver,
                          public IDownloadHost {
 public:
  // Creates the "Skip..." settings where they are missing. The calling thread
  // becomes the manager's main thread.
  explicit ConnectionManager(ConnectionManagerServices services);
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;
  // Stops with no reason: the owner signals the reason first.
  ~ConnectionManager() override;

  // Ends any previous run and begins a new one. Called on the main thread.
  void Start();
  // Signals the reasons, then waits without time limit for the server-loop,
  // upgrade and feedback threads. Called on the main thread.
  void Stop(unsigned reasons);

  // May be called from any thread.
  ManagerState GetState() const { return state_; }

  // True while the run's transport carries all of the system's traffic and is
  // connected: a tunnel-core program started then needs no upstream proxy.
  // Called on the threads of a run (a transport's worker), which the main
  // thread joins before it changes the transport.
  bool SystemTunnelConnected() const;

  // Opens the current session's first home page (else the default URL, if any)
  // and rotates the list so that the next call opens the next one; with
  // obeySkipBrowser, does nothing when "SkipBrowser" is set. May be called from
  // any thread.
  void ShowHomePage(const std::optional<std::wstring>& defaultUrl, bool obeySkipBrowser);

  // Uploads the feedback on a thread of its own, unless one is still running (the
  // request is then dropped). The main window is told WM_TOV_FEEDBACK_SENT or
  // WM_TOV_FEEDBACK_FAILED. Called on the main thread.
  void SendFeedback(const std::wstring& feedback);

  // Adopts the session of a new connection and hands its discovered servers to
  // every transport's list. Called on the server-loop thread.
  void HandleHandshakeResponse(const SessionInfo& sessionInfo);
  // True when the session offers an upgrade and none was written yet.
  // May be called from any thread.
  bool IsUpgradeAvailable();
  // The work after each connection. Called on the server-loop thread.
  void DoPostConnect(const SessionInfo& sessionInfo, bool openHomePages);
  // Runs the remote server list fetch under the mutex. Called on the server-loop
  // thread before every retry.
  void FetchRemoteServerList();

  // A copy of the current session, taken under the mutex. May be called from any
  // thread.
  SessionInfo CurrentSessionInfo();
  // For the download services: under the mutex, which the fetch service already
  // holds.
  long long NextRemoteServerListFetchTime() override;
  void SetNextRemoteServerListFetchTime(long long secondsSince1970) override;

  // "/connected?..." with the current session's values and the transport's
  // names, ending in the stored "LastConnected" or "None". Values go in as they
  // stand. May be called from any thread; takes the mutex.
  std::wstring BuildConnectedRequestPath(const IRunTransport& transport);
  // "/status?...&connected=1" or "0"; empty, with a debug line, when the
  // transport has no session id. May be called from any thread; takes the mutex.
  std::wstring GetStatusRequestPath(const IRunTransport& transport, bool connected);

  // Sends the statistics to the server in a "/status" request; true when they
  // reached it. A final report is not cut short by the stop that ends the
  // connection; a non-final one throws the stop exception of a signalled stop.
  // Called on the local proxy's worker thread.
  bool ReportTrafficStats(bool final, const std::map<std::string, int>& pageViews,
                          const std::map<std::string, int>& httpsRequests,
                          unsigned long long bytesTransferred) override;
  // Called on the tunnel-core transport's worker thread.
  void NoteReconnecting() override;
  void NoteReconnected() override;
  // Writes the upgrade and marks it paved, so that the next turn of the server loop
  // relaunches the program. False when it could not be written. Called on the
  // upgrade thread or a transport's worker thread.
  bool PaveUpgrade(const std::string& bytes) override;

 private:
  enum class TurnOutcome { Retry, End };

  // Stores the state and tells the page and the tray; every call notifies.
  // May be called from any thread.
  void ChangeState(ManagerState state);
  std::wstring TransportProtocolName() const;

  // The thread bodies.
  void ConnectionManagerStartThread();
  void ConnectionManagerUpgradeThread();
  void ConnectionManagerFeedbackThread();
  void ConnectionManagerLeakCheckThread(const SessionInfo& sessionInfo, const std::wstring& requestQuery);

  bool RelaunchAfterUpgrade();
  // The "connected" request and the storing of its answer. Called on the
  // server-loop thread.
  void ReportConnected(const SessionInfo& sessionInfo);
  TurnOutcome ServerLoopTurn(bool& connectedOnce, bool& noServersRetried);
  void ConnectAndAwaitEnd(bool& connectedOnce);
  void StartUpgradeThreadIfNeeded();
  // After a connection, unless a check of an earlier one still runs. Called on
  // the server-loop thread.
  void StartLeakCheck(const SessionInfo& sessionInfo);
  void WaitForThread(std::unique_ptr<platform::Thread>& thread, const wchar_t* waitingLine,
                     const wchar_t* diedLine);

  const ConnectionManagerServices services_;
  // Debug builds assert the calls reserved to these threads: the main thread
  // alone starts and joins the run's threads, and the server loop alone starts
  // the upgrade thread, without a lock.
  platform::ThreadRole mainThread_;
  platform::ThreadRole serverLoop_;
  // Guards the session, the home pages, the transport choice, the upgrade check and
  // writing, and the remote server list fetch.
  platform::Mutex mutex_;
  // Written by the main thread, the server loop and a transport's worker thread.
  std::atomic<ManagerState> state_{ManagerState::Stopped};
  SessionInfo currentSessionInfo_;
  // Written by the main thread only while no server-loop thread runs.
  std::unique_ptr<IRunTransport> transport_;
  // The main thread owns the server-loop and feedback threads; the server loop
  // owns the upgrade and leak-check threads while it runs, the main thread
  // after joining it.
  std::unique_ptr<platform::Thread> serverLoopThread_;
  std::unique_ptr<platform::Thread> upgradeThread_;
  std::unique_ptr<platform::Thread> leakCheckThread_;
  std::unique_ptr<platform::Thread> feedbackThread_;
  std::wstring feedbackText_;
  std::atomic<bool> upgradePaved_{false};
  long long nextRemoteServerListFetchTime_ = 0;
};
