#pragma once
// What the connection manager is given at start-up. The pieces it talks to
// throughout a run are interfaces: the transports, the requests to the session's
// server and the state reports of the page and the tray. The single operations
// it starts (a download, opening the browser, feedback, writing the upgrade and
// relaunching) are function objects, one call each. The transports and the
// downloads declare their interfaces in their own folders, so that core/ links
// none of them and tests can script every one.
// A piece that is not built yet is simply not handed in; the manager then logs
// and does without it, never pretending it worked.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "downloads/download_host.h"
#include "transports/server_requester.h"
#include "transports/transport_provider.h"

// The four state reports of the page and the tray. Called on whichever thread
// changes the state; implementations post to the UI thread.
class IStateNotifier {
 public:
  virtual ~IStateNotifier() = default;
  virtual void SetStateStarting(const std::wstring& transportProtocolName) = 0;
  virtual void SetStateConnected(const std::wstring& transportProtocolName, int socksPort, int httpPort) = 0;
  virtual void SetStateStopping() = 0;
  virtual void SetStateStopped() = 0;
};

// None of the pointers is owned; each outlives the manager.
struct ConnectionManagerServices {
  // The transport catalogue and the connection attempt; without it nothing connects.
  ITransportProvider* transports = nullptr;
  // The state reports of the page and the tray.
  IStateNotifier* stateNotifier = nullptr;
  // The "connected" request and the status reports to the session's server;
  // without it neither is made and no statistics reach a server.
  IServerRequester* serverRequests = nullptr;
  // Opens the first URL of the list in the user's browser.
  std::function<void(const std::vector<std::wstring>&)> openBrowser;
  // The whole remote server list fetch, its timing included; runs under the
  // manager's mutex on the server-loop thread.
  DownloadService fetchRemoteServerList;
  // The whole body of the upgrade thread, its log lines included; a stop exception
  // may leave it.
  DownloadService upgradeDownload;
  // Writes the new executable over the running one; true when it was written.
  std::function<bool(const std::string&)> writeUpgrade;
  // Collects, encrypts and uploads one feedback submission; true when sent.
  std::function<bool(const std::wstring&)> sendFeedback;
  // Starts the program file anew; true when the new process was started.
  std::function<bool()> relaunchProgram;
  // The leak check of a connection that offers local SOCKS and HTTP proxies,
  // given the session and the query of its server requests: the line for the
  // log, or nullopt when it cannot apply. Runs on a thread of its own and ends
  // soon after the stop condition is signalled.
  std::function<std::optional<std::wstring>(const SessionInfo&, const std::wstring&, const StopCondition&)>
      checkForLeaks;
};
