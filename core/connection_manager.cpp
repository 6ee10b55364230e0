/*
 * Runs the client's connection from Start to Stop. Start launches a server loop thread that
 * connects, reports, waits for the connection to end and tries again until a stop or a final
 * failure; the upgrade, leak check and feedback work each get a thread of their own. The global
 * stop signal is how the main thread ends that work, and Stop waits for the threads before it
 * releases the transport they depend on. What the last handshake brought is kept in
 * currentSessionInfo_ under mutex_, and the ports shown, the request paths, the home pages and the
 * upgrade check are all drawn from it. Start, Stop and SendFeedback belong to the thread that
 * built the manager.
 */
#include "core/connection_manager.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <ctime>
#include <string_view>
#include <system_error>

#include <json/value.h>

#include "config/build_values.h"
#include "config/registry_functions.h"
#include "config/settings.h"
#include "threads/thread_random.h"
#include "threads/worker_thread.h"
#include "diagnostics/log.h"
#include "platform/random.h"
#include "platform/window_messages.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace {

constexpr const wchar_t* kStartContext = L"ConnectionManager::Start";
constexpr const wchar_t* kStopContext = L"ConnectionManager::Stop";
constexpr const wchar_t* kLoopContext = L"ConnectionManager::ConnectionManagerStartThread";
constexpr const wchar_t* kFeedbackThreadContext = L"ConnectionManager::ConnectionManagerFeedbackThread";
constexpr const wchar_t* kPostConnectContext = L"ConnectionManager::DoPostConnect";
constexpr const char* kLastConnectedValue = "LastConnected";
constexpr const wchar_t* kStatusHeaders = L"Content-Type: application/json";

// Every reason but Exit: a new start must not undo an exit in progress.
constexpr unsigned kReasonsClearedByStart = ~StopReason::Exit;

// The format needs exactly one %s, which the context fills.
void LogDebug(const wchar_t* format, const wchar_t* context) {
  PostLogMessage(LogSensitivity::Plain, true, format, context);
}

void LogLoop(const wchar_t* format) { LogDebug(format, kLoopContext); }

void PostToMainWindow(unsigned message) { platform::PostMainWindowMessage({message, 0, 0, {}}); }

StopCondition GlobalStopCondition() { return {&GlobalStopSignal::Shared(), StopReason::All}; }

// The query both session requests begin with, after the endpoint's path.
std::wstring SessionQuery(const SessionInfo& session, const IRunTransport& transport) {
  // The callers pass currentSessionInfo_ by reference and hold mutex_ during the call, so the ID
  // and the secret come from the same handshake.
  std::wstring query = L"?client_session_id=" + UTF8ToWString(session.GetClientSessionID());
  query += L"&propagation_channel_id=" + UTF8ToWString(PROPAGATION_CHANNEL_ID);
  query += L"&sponsor_id=" + UTF8ToWString(SPONSOR_ID);
  query += L"&client_version=" + UTF8ToWString(CLIENT_VERSION);
  query += L"&server_secret=" + UTF8ToWString(session.GetWebServerSecret());
  query += L"&relay_protocol=" + transport.RelayProtocolName();
  return query;
}

// Random padding of 0 to 255 bytes keeps the size of a report from telling how
// much it reports.
std::string StatusPadding() {
  // The remainder picks how much of the 256-byte pool is used: 0 gives an empty text, 255 gives
  // 340 Base64 characters before any line breaks. The pool needs a name because the view points
  // into it.
  const std::string pool = platform::StrongRandomBytes(256);
  return Base64Encode(std::string_view(pool).substr(0, ThreadRandom() % 256));
}

// With the key "page", a count of 3 for "a" becomes [{"page":"a","count":3}]. An empty map still
// gives an empty array rather than null. The log format has to take the count first and the bucket
// second.
Json::Value BucketItems(const std::map<std::string, int>& counts, const char* bucketKey,
                        const wchar_t* logFormat) {
  Json::Value items(Json::arrayValue);
  for (const auto& [bucket, count] : counts) {
    PostLogMessage(LogSensitivity::Private, true, logFormat, count, bucket);
    Json::Value item;
    item[bucketKey] = bucket;
    item["count"] = count;
    items.append(item);
  }
  return items;
}

std::string StatusBody(const std::map<std::string, int>& pageViews,
                       const std::map<std::string, int>& httpsRequests, unsigned long long bytesTransferred) {
  Json::Value body;
  body["padding"] = StatusPadding();
  // The 64-bit type keeps totals beyond 4294967295 whole.
  body["bytes_transferred"] = Json::UInt64(bytesTransferred);
  PostLogMessage(LogSensitivity::Private, true, L"BYTES: %llu", bytesTransferred);
  body["page_views"] = BucketItems(pageViews, "page", L"PAGEVIEW: %d: %S");
  body["https_requests"] = BucketItems(httpsRequests, "domain", L"HTTPS REQUEST: %d: %S");
  return WriteCompactJson(body);
}

// Keeps what the server answered as "connected_timestamp", to be sent back as
// "last_connected" next time. No failure here is passed on.
void StoreLastConnected(const std::string& response) {
  try {
    Json::Value answer;
    std::string errors;
    if (!ParseJsonLenient(response, answer, &errors)) {
      PostLogMessage(LogSensitivity::Plain, false, L"%s:%d: 'connected' response parse failed: %S",
                     kPostConnectContext, 515, errors);
      return;
    }
    // An answer without the key is stored as "0", which differs from the "None" sent when nothing
    // has been stored yet. A number is converted to text as well.
    const std::string timestamp = answer.get("connected_timestamp", 0).asString();
    bool tooLarge = false;
    WriteRegistryStringValue(kLastConnectedValue, timestamp, tooLarge);
  } catch (const std::exception& error) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s: JSON parse exception: %S", kPostConnectContext,
                   std::string(error.what()));
  }
}

}  // namespace

ConnectionManager::ConnectionManager(ConnectionManagerServices services) : services_(std::move(services)) {
  // Start, Stop and SendFeedback assert that they run on this thread, so the manager must be
  // built, used and destroyed on the same one.
  mainThread_.BindToCurrentThread();
  // The destructor's Stop uses the stop signal and the log; made first, these
  // process-wide objects are destroyed after a manager that lives until exit.
  GlobalStopSignal::Shared();
  GetStatusHistory();
  Settings::Initialize();
}

// Reason 0 adds nothing to the stop signal, so the waits in Stop rely on a reason set earlier or
// on threads that have already finished.
ConnectionManager::~ConnectionManager() { Stop(0); }

// Called from the main thread and the server loop thread alike. The state is set before the
// notifier hears of it, and without a notifier it is still kept.
void ConnectionManager::ChangeState(ManagerState state) {
  state_ = state;
  IStateNotifier* notifier = services_.stateNotifier;
  if (notifier == nullptr) return;
  switch (state) {
    case ManagerState::Starting:
      notifier->SetStateStarting(TransportProtocolName());
      break;
    case ManagerState::Connected: {
      int socksPort = 0;
      int httpPort = 0;
      {
        // Both ports are copied under one lock so that they belong to the same handshake; the
        // notifier is called after the lock is released. The session info must therefore be stored
        // before the state becomes Connected.
        AutoMUTEX lock(mutex_);
        socksPort = currentSessionInfo_.GetLocalSocksProxyPort();
        httpPort = currentSessionInfo_.GetLocalHttpProxyPort();
      }
      notifier->SetStateConnected(TransportProtocolName(), socksPort, httpPort);
      break;
    }
    case ManagerState::Stopping:
      notifier->SetStateStopping();
      break;
    default:
      notifier->SetStateStopped();
      break;
  }
}

bool ConnectionManager::SystemTunnelConnected() const {
  // The null test comes first because there is no transport before the first Start or after a
  // Stop.
  return transport_ && transport_->ServerRequestsBypassTunnel() && transport_->IsConnected();
}

std::wstring ConnectionManager::TransportProtocolName() const {
  return transport_ ? transport_->ProtocolName() : std::wstring();
}

void ConnectionManager::Start() {
  assert(mainThread_.IsCurrent());
  LogDebug(L"%s: enter", kStartContext);
  // Ends the previous run and waits for its threads, so nothing still uses the old transport when
  // it is replaced below. This comes before the lock because those threads take mutex_ themselves
  // and could not finish while it was held here.
  Stop(StopReason::UserDisconnect);

  AutoMUTEX lock(mutex_);
  const std::wstring protocolName = Settings::Transport();
  transport_ = services_.transports ? services_.transports->Create(protocolName) : nullptr;
  // Takes back the UserDisconnect reason that Stop has just added; left in place, it would end the
  // new run at its first check. It must follow the waits in Stop, or the old threads could miss
  // their signal.
  GlobalStopSignal::Shared().RemoveReasons(kReasonsClearedByStart);
  if (!transport_) {
    // Without a transport nothing can connect; say so rather than seem to start.
    PostLogMessage(LogSensitivity::Plain, false, L"%s: no transport available for %s", kStartContext,
                   protocolName);
    ChangeState(ManagerState::Stopped);
    return;
  }
  // Stop has left the state Stopped and the thread pointer empty; a second loop must not be
  // started beside a running one.
  if (state_ != ManagerState::Stopped || serverLoopThread_) {
    PostLogMessage(LogSensitivity::Plain, false, L"Invalid connection manager state in Start (%d)",
                   static_cast<int>(state_.load()));
    return;
  }
  // Announced before the thread exists, so the states set by the loop itself come after this one.
  ChangeState(ManagerState::Starting);
  try {
    // The thread uses the manager through a plain pointer, which is why the destructor has to go
    // through Stop.
    serverLoopThread_ = std::make_unique<platform::Thread>([this] { ConnectionManagerStartThread(); });
  } catch (const std::system_error& error) {
    PostLogMessage(LogSensitivity::Plain, false, L"Start: CreateThread failed (%d)", error.code().value());
    ChangeState(ManagerState::Stopped);
  }
  LogDebug(L"%s: exit", kStartContext);
}

void ConnectionManager::Stop(unsigned reasons) {
  assert(mainThread_.IsCurrent());
  LogDebug(L"%s: enter", kStopContext);
  // The reasons must be set before the waits, since they are what makes the threads give up their
  // work.
  GlobalStopSignal::Shared().AddReasons(reasons);
  ChangeState(ManagerState::Stopping);
  // The server loop goes first because it is the thread that starts upgrade and leak checks: once
  // it has ended, neither of those pointers can change during the waits that follow.
  WaitForThread(serverLoopThread_, L"%s: Waiting for thread to die", L"%s: Thread died");
  WaitForThread(upgradeThread_, L"%s: Waiting for upgrade thread to die", L"%s: Upgrade thread died");
  WaitForThread(feedbackThread_, L"%s: Waiting for feedback thread to die", L"%s: Feedback thread died");
  WaitForThread(leakCheckThread_, L"%s: Waiting for leak check thread to die", L"%s: Leak check thread died");
  // Released after the waits because the server loop and the requests it makes use the transport
  // through plain pointers.
  transport_.reset();
  ChangeState(ManagerState::Stopped);
  LogDebug(L"%s: exit", kStopContext);
}

void ConnectionManager::WaitForThread(std::unique_ptr<platform::Thread>& thread, const wchar_t* waitingLine,
                                      const wchar_t* diedLine) {
  if (!thread) return;
  LogDebug(waitingLine, kStopContext);
  thread->Wait();
  LogDebug(diedLine, kStopContext);
  // The emptied pointer makes a repeated Stop skip this thread, and lets Start see that no loop is
  // left.
  thread.reset();
}

void ConnectionManager::ConnectionManagerStartThread() {
  serverLoop_.BindToCurrentThread();
  LogLoop(L"%s: enter");
  SeedThreadRandom(static_cast<unsigned>(std::time(nullptr)));
  // Both flags outlive a single turn: the home page opens after the first connection of a run and
  // not after reconnects, and a lack of servers is forgiven once per run.
  bool connectedOnce = false;
  bool noServersRetried = false;
  for (;;) {
    // Tested between turns, so an upgrade written during a connection takes effect when that
    // connection has ended instead of cutting it off.
    if (RelaunchAfterUpgrade()) {
      PostToMainWindow(platform::WM_QUIT);
      break;
    }
    LogLoop(L"%s: enter server loop");
    if (ServerLoopTurn(connectedOnce, noServersRetried) == TurnOutcome::End) break;
    ChangeState(ManagerState::Starting);
    PostLogMessage(LogSensitivity::Plain, false, L"Still trying...");
    // Fetched before the next turn so that new servers may be there for it, which is what gives
    // the single retry after NoServers its purpose.
    FetchRemoteServerList();
    // Waits 1000 to 1999 milliseconds. The sleep takes no stop condition, so a stop made meanwhile
    // is noticed at the start of the next turn.
    platform::Sleep(std::chrono::milliseconds(1000 + ThreadRandom() % 1000));
  }
  LogLoop(L"%s: exiting thread");
}

bool ConnectionManager::RelaunchAfterUpgrade() {
  // A relaunch that fails keeps this client running: the new file starts next time.
  return upgradePaved_ && services_.relaunchProgram && services_.relaunchProgram();
}

ConnectionManager::TurnOutcome ConnectionManager::ServerLoopTurn(bool& connectedOnce,
                                                                 bool& noServersRetried) {
  // ConnectAndAwaitEnd has no normal return; each outcome arrives as an exception. Handlers that
  // return Retry keep the loop going, while the others fall through to the Stopped state below.
  try {
    ConnectAndAwaitEnd(connectedOnce);
  } catch (const TransportConnectionOutcome::TryNextServer&) {
    LogLoop(L"%s: caught TryNextServer");
    return TurnOutcome::Retry;
  } catch (const TransportConnectionOutcome::PermanentFailure&) {
    LogLoop(L"%s: caught TransportConnection::PermanentFailure");
  } catch (const TransportConnectionOutcome::NoServers&) {
    LogLoop(L"%s: caught NoServers");
    // The first time, the loop gets a chance to fetch a server list; the second time in the same
    // run, the turn ends as a failure.
    if (!noServersRetried) {
      noServersRetried = true;
      return TurnOutcome::Retry;
    }
  } catch (const StopSignal::UnexpectedDisconnectStopException& stop) {
    LogLoop(L"%s: caught StopSignal::UnexpectedDisconnectStopException");
    // Without this the reason would still be set and the check at the start of the next turn would
    // throw again. The handler stands ahead of the StopException one so that this case retries
    // instead of ending the run.
    GlobalStopSignal::Shared().RemoveReasons(stop.Reason());
    return TurnOutcome::Retry;
  } catch (const IWorkerThread::Error& error) {
    PostLogMessage(LogSensitivity::Plain, true, L"%s: caught ITransport::Error: %s", kLoopContext,
                   error.GetMessage());
  } catch (const IWorkerThread::Abort&) {
    LogLoop(L"%s: caught IWorkerThread::Abort");
  } catch (const StopSignal::StopException&) {
    LogLoop(L"%s: caught StopSignal::StopException");
  } catch (...) {
    // Anything else would end the process from this thread; end the run instead.
    LogLoop(L"%s: caught an unexpected exception");
  }
  ChangeState(ManagerState::Stopped);
  return TurnOutcome::End;
}

void ConnectionManager::ConnectAndAwaitEnd(bool& connectedOnce) {
  StopSignal& globalStop = GlobalStopSignal::Shared();
  // Throws if a stop is already pending, so no connection attempt begins after a stop request.
  globalStop.CheckSignal(StopReason::All, true);
  ChangeState(ManagerState::Starting);
  if (!transport_->HasUsableServer()) {
    PostLogMessage(LogSensitivity::Plain, false, L"No known servers support this transport");
    throw TransportConnectionOutcome::NoServers();
  }
  PostLogMessage(LogSensitivity::Plain, true, L"%s: doing transportConnection for %s", kLoopContext,
                 transport_->DisplayName());
  std::unique_ptr<IEstablishedConnection> connection =
      services_.transports->Establish(*transport_, GlobalStopCondition(), *this, *this, *this);
  if (!connection) throw IWorkerThread::Error("TransportConnection::Establish returned no connection");
  const SessionInfo sessionInfo = connection->UpdatedSessionInfo();
  // Must come before the upgrade check and DoPostConnect, which read the stored session info for
  // the version, the ports, the request paths and the home pages.
  HandleHandshakeResponse(sessionInfo);
  StartUpgradeThreadIfNeeded();
  // Checked again because establishing takes time: a stop that came meanwhile ends the turn before
  // Connected is announced.
  globalStop.CheckSignal(StopReason::All, true);
  LogLoop(L"%s: transport succeeded; DoPostConnect");
  DoPostConnect(sessionInfo, !connectedOnce);
  connectedOnce = true;
  LogLoop(L"%s: entering transportConnection wait");
  connection->AwaitEnd();
  // Tells a requested end from a lost connection: with a stop pending this throws and the retry
  // below is not reached.
  globalStop.CheckSignal(StopReason::All, true);
  // The connection ended without a stop request: reconnect.
  throw TransportConnectionOutcome::TryNextServer();
}

void ConnectionManager::StartUpgradeThreadIfNeeded() {
  assert(serverLoop_.IsCurrent());
  if (!services_.upgradeDownload || !IsUpgradeAvailable()) return;
  // A download still running is left alone, so it carries on across reconnects; an ended one is
  // replaced by a new try.
  if (upgradeThread_ && !upgradeThread_->HasEnded()) return;
  upgradeThread_.reset();
  try {
    upgradeThread_ = std::make_unique<platform::Thread>([this] { ConnectionManagerUpgradeThread(); });
  } catch (const std::system_error& error) {
    PostLogMessage(LogSensitivity::Plain, false, L"Upgrade: CreateThread failed (%d)", error.code().value());
  }
}

void ConnectionManager::ConnectionManagerUpgradeThread() {
  try {
    services_.upgradeDownload(*this);
  } catch (...) {
    // A stop during the download ends it; nothing may leave the thread.
  }
}

void ConnectionManager::HandleHandshakeResponse(const SessionInfo& sessionInfo) {
  // Held while the session is replaced and its servers are added, so no other holder of mutex_
  // sees a half-copied session. A failure to add servers is logged and does not end the
  // connection.
  AutoMUTEX lock(mutex_);
  currentSessionInfo_ = sessionInfo;
  if (!services_.transports) return;
  try {
    // Stays empty when the session has no server entry of its own, so the server list can still be
    // added without one.
    std::optional<ServerEntry> ownServerEntry;
    if (currentSessionInfo_.HasServerEntry()) ownServerEntry = currentSessionInfo_.GetServerEntry();
    services_.transports->AddDiscoveredServers(currentSessionInfo_.GetEncodedServerList(), ownServerEntry);
  } catch (const std::exception& error) {
    PostLogMessage(false, std::string("HandleHandshakeResponse caught exception: ") + error.what());
  }
}

bool ConnectionManager::IsUpgradeAvailable() {
  AutoMUTEX lock(mutex_);
  // Once an upgrade has been written it no longer counts as available, which keeps later
  // reconnects from downloading it again.
  return !upgradePaved_ && !currentSessionInfo_.GetUpgradeVersion().empty();
}

void ConnectionManager::DoPostConnect(const SessionInfo& sessionInfo, bool openHomePages) {
  assert(serverLoop_.IsCurrent());
  // Announced first, so the user need not wait for the report to the server, which is answered
  // before the steps after it begin.
  ChangeState(ManagerState::Connected);
  if (transport_ && transport_->ClientRunsSessionProtocol()) ReportConnected(sessionInfo);
  StartLeakCheck(sessionInfo);
  if (openHomePages) ShowHomePage(std::nullopt, true);
}

void ConnectionManager::StartLeakCheck(const SessionInfo& sessionInfo) {
  assert(serverLoop_.IsCurrent());
  // The check is given the session's local SOCKS port, so it is skipped when that port is 0 or
  // negative.
  if (!services_.checkForLeaks || !transport_ || sessionInfo.GetLocalSocksProxyPort() <= 0) return;
  if (leakCheckThread_ && !leakCheckThread_->HasEnded()) return;
  leakCheckThread_.reset();
  // Built here and copied into the thread along with the session, so the check needs neither
  // mutex_ nor the transport while it runs.
  std::wstring requestQuery;
  {
    AutoMUTEX lock(mutex_);
    requestQuery = SessionQuery(currentSessionInfo_, *transport_);
  }
  try {
    leakCheckThread_ = std::make_unique<platform::Thread>(
        [this, sessionInfo, requestQuery] { ConnectionManagerLeakCheckThread(sessionInfo, requestQuery); });
  } catch (const std::system_error& error) {
    PostLogMessage(LogSensitivity::Plain, false, L"Leak check: CreateThread failed (%d)",
                   error.code().value());
  }
}

void ConnectionManager::ConnectionManagerLeakCheckThread(const SessionInfo& sessionInfo,
                                                         const std::wstring& requestQuery) {
  try {
    const std::optional<std::wstring> verdict =
        services_.checkForLeaks(sessionInfo, requestQuery, GlobalStopCondition());
    // The verdict is passed as an argument and not as the format, so a percent sign in it is
    // printed as it stands.
    if (verdict) PostLogMessage(LogSensitivity::Plain, false, L"%s", *verdict);
  } catch (...) {
    // A stop ends the check without a verdict; nothing may leave the thread.
  }
}

void ConnectionManager::ReportConnected(const SessionInfo& sessionInfo) {
  if (services_.serverRequests == nullptr) return;
  // A failed request is of no consequence: the next connection reports again.
  const std::optional<std::string> response =
      services_.serverRequests->MakeRequest({.currentTransport = transport_.get(),
                                             .route = ServerRequestRoute::TunnelOnly,
                                             .sessionInfo = sessionInfo,
                                             .path = BuildConnectedRequestPath(*transport_),
                                             .stopCondition = GlobalStopCondition()});
  if (response) StoreLastConnected(*response);
}

std::wstring ConnectionManager::BuildConnectedRequestPath(const IRunTransport& transport) {
  AutoMUTEX lock(mutex_);
  std::wstring lastConnected;
  // "None" stands for a first connection, when StoreLastConnected has not yet saved a timestamp.
  if (!ReadRegistryStringValue(kLastConnectedValue, lastConnected) || lastConnected.empty()) {
    lastConnected = L"None";
  }
  return L"/connected" + SessionQuery(currentSessionInfo_, transport) + L"&session_id=" +
         transport.SessionId(currentSessionInfo_) + L"&last_connected=" + lastConnected;
}

std::wstring ConnectionManager::GetStatusRequestPath(const IRunTransport& transport, bool connected) {
  AutoMUTEX lock(mutex_);
  const std::wstring sessionId = transport.SessionId(currentSessionInfo_);
  // The empty path tells ReportTrafficStats that there is nothing it can send.
  if (sessionId.empty()) {
    LogDebug(L"%s: no session ID; not sending status", L"ConnectionManager::GetStatusRequestPath");
    return std::wstring();
  }
  return L"/status" + SessionQuery(currentSessionInfo_, transport) + L"&session_id=" + sessionId +
         L"&connected=" + (connected ? L"1" : L"0");
}

void ConnectionManager::ShowHomePage(const std::optional<std::wstring>& defaultUrl, bool obeySkipBrowser) {
  AutoMUTEX lock(mutex_);
  if (obeySkipBrowser && ReadRegistryDwordValue("SkipBrowser") != 0) return;
  // Works on a copy, so the default address added below never becomes part of the session.
  std::vector<std::wstring> homepages = currentSessionInfo_.GetHomepages();
  if (homepages.empty() && defaultUrl) homepages.push_back(*defaultUrl);
  if (homepages.empty()) return;
  if (services_.openBrowser) services_.openBrowser({homepages.front()});
  // Asks the session's own list, not the copy. With pages A, B and C, this call opens A and stores
  // B, C, A, so the next call opens B. The next handshake replaces the list and the turn starts
  // over.
  if (currentSessionInfo_.GetHomepages().size() >= 2) {
    std::rotate(homepages.begin(), homepages.begin() + 1, homepages.end());
    currentSessionInfo_.SetHomepages(std::move(homepages));
  }
}

void ConnectionManager::SendFeedback(const std::wstring& feedback) {
  assert(mainThread_.IsCurrent());
  // Feedback given while an earlier one is still being sent is dropped.
  if (feedbackThread_ && !feedbackThread_->HasEnded()) return;
  feedbackThread_.reset();
  // The sending thread reads this member without a lock, so it may be written only here, after the
  // previous thread has ended and before the next one starts.
  feedbackText_ = feedback;
  try {
    feedbackThread_ = std::make_unique<platform::Thread>([this] { ConnectionManagerFeedbackThread(); });
  } catch (const std::system_error& error) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s: CreateThread failed (%d)",
                   L"ConnectionManager::SendFeedback", error.code().value());
    // Posted here because no thread exists to report the result.
    PostToMainWindow(platform::WM_TOV_FEEDBACK_FAILED);
  }
}

void ConnectionManager::ConnectionManagerFeedbackThread() {
  LogDebug(L"%s: enter", kFeedbackThreadContext);
  try {
    // Without a sending service the result is false, and the window is told that the feedback
    // failed.
    const bool sent = services_.sendFeedback && services_.sendFeedback(feedbackText_);
    PostToMainWindow(sent ? platform::WM_TOV_FEEDBACK_SENT : platform::WM_TOV_FEEDBACK_FAILED);
  } catch (const StopSignal::StopException&) {
    // Stopped or exiting during the upload: nobody is waiting for an answer.
  } catch (...) {
    PostToMainWindow(platform::WM_TOV_FEEDBACK_FAILED);
  }
  LogDebug(L"%s: exit", kFeedbackThreadContext);
}

void ConnectionManager::FetchRemoteServerList() {
  // Stays held until the fetch returns, so other threads that ask for the session info wait that
  // long.
  AutoMUTEX lock(mutex_);
  if (services_.fetchRemoteServerList) services_.fetchRemoteServerList(*this);
}

SessionInfo ConnectionManager::CurrentSessionInfo() {
  AutoMUTEX lock(mutex_);
  // Returned as a copy, so the caller can go on using it after a new handshake has replaced the
  // stored one.
  return currentSessionInfo_;
}

long long ConnectionManager::NextRemoteServerListFetchTime() {
  AutoMUTEX lock(mutex_);
  return nextRemoteServerListFetchTime_;
}

void ConnectionManager::SetNextRemoteServerListFetchTime(long long secondsSince1970) {
  AutoMUTEX lock(mutex_);
  nextRemoteServerListFetchTime_ = secondsSince1970;
}

bool ConnectionManager::ReportTrafficStats(bool final, const std::map<std::string, int>& pageViews,
                                           const std::map<std::string, int>& httpsRequests,
                                           unsigned long long bytesTransferred) {
  if (services_.serverRequests == nullptr || !transport_) return false;
  // A snapshot for the request, which can take a while; the lock is not held while the request is
  // made.
  const SessionInfo session = CurrentSessionInfo();
  std::string body = StatusBody(pageViews, httpsRequests, bytesTransferred);
  // The final report is sent with connected=0, the regular ones with connected=1.
  std::wstring path = GetStatusRequestPath(*transport_, !final);
  if (path.empty()) return false;
  // Mask 0 for the final report: the stop that ends the connection is what
  // causes it, and must not cut it short.
  const StopCondition stopCondition{&GlobalStopSignal::Shared(), final ? 0u : StopReason::All};
  // An answer counts as success and its content is not looked at. The final report may take any
  // route because the tunnel may already be going down, while regular reports stay inside it.
  return services_.serverRequests
      ->MakeRequest({.currentTransport = transport_.get(),
                     .route = final ? ServerRequestRoute::AnyRoute : ServerRequestRoute::TunnelOnly,
                     .sessionInfo = session,
                     .path = std::move(path),
                     .stopCondition = stopCondition,
                     .additionalHeaders = kStatusHeaders,
                     .body = std::move(body)})
      .has_value();
}

void ConnectionManager::NoteReconnecting() { ChangeState(ManagerState::Starting); }

// Goes through the Connected branch again, so the notifier gets the ports from the stored session
// info once more.
void ConnectionManager::NoteReconnected() { ChangeState(ManagerState::Connected); }

bool ConnectionManager::PaveUpgrade(const std::string& bytes) {
  AutoMUTEX lock(mutex_);
  if (!services_.writeUpgrade || !services_.writeUpgrade(bytes)) return false;
  // Set after the write has succeeded. From then on IsUpgradeAvailable says no, and the server
  // loop tries the relaunch before its next turn.
  upgradePaved_ = true;
  return true;
}
