/*
 * Carries out the steps that the transports share around their own connect work. The owner calls
 * PrepareForAttempt, then the worker runs DoStartup, which calls the derived ConnectToServer, and
 * finally DoShutdown, which drops the attempt's proxy settings and one-off server. A failed start
 * is reported through the try-next-server flag, a lost connection through a stop reason.
 * DoHandshake joins the session, the server list and the requester.
 */
#include "transports/transport.h"

#include "config/build_values.h"
#include "diagnostics/log.h"
#include "encoding/encoding.h"

ITransport::ITransport(const std::string& serverListName, IServerRequester* serverRequests)
    : serverList_(serverListName), serverRequests_(serverRequests) {}

ITransport::~ITransport() = default;

void ITransport::PrepareForAttempt(SystemProxySettings* systemProxySettings,
                                   const ServerEntry* tempConnectServerEntry,
                                   IReconnectStateReceiver* reconnectStateReceiver,
                                   IUpgradePaver* upgradePaver) {
  systemProxySettings_ = systemProxySettings;
  tempConnectServerEntry_ = tempConnectServerEntry;
  reconnectStateReceiver_ = reconnectStateReceiver;
  upgradePaver_ = upgradePaver;
  // The object serves many attempts, so a false left by an earlier TransportFailed must not decide
  // this one.
  tryNextServer_ = true;
}

bool ITransport::DoStartup() {
  try {
    ConnectToServer();
    // Cleared only after ConnectToServer has ended, on success and failure alike, so the connect
    // work sees true throughout the first attempt and false in later ones.
    firstConnectionAttempt_ = false;
    return true;
  } catch (const TransportFailed& failure) {
    tryNextServer_ = failure.TryNextServer();
  } catch (...) {
    // Any other failure (a stop, an error of the connect work) leaves the
    // try-next-server flag as it was.
  }
  firstConnectionAttempt_ = false;
  return false;
}

void ITransport::DoShutdown(bool cleanly) {
  ReleaseResources();
  // With both pointers null no prepared attempt is left to end, so a repeated shutdown logs
  // nothing.
  if (systemProxySettings_ != nullptr || tempConnectServerEntry_ != nullptr) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s disconnected.", DisplayName());
  }
  // A worker that was up and now ends without being told to has lost its
  // connection; the server loop turns this into a reconnect.
  if (!cleanly && IsConnected()) {
    WorkerStopSignal().AddReasons(StopReason::UnexpectedDisconnect);
  }
  // Must follow the IsConnected check above: with the one-off server already cleared, a temporary
  // connection could pass for the main one and signal an unexpected disconnect.
  systemProxySettings_ = nullptr;
  tempConnectServerEntry_ = nullptr;
}

bool ITransport::IsConnected() const { return HasStartedAndRuns() && tempConnectServerEntry_ == nullptr; }

void ITransport::MarkCurrentServerFailed(const ServerEntry& serverEntry) {
  if (tempConnectServerEntry_ != nullptr) return;
  serverList_.MarkServersFailed({serverEntry});
}

std::wstring ITransport::BuildHandshakePath(const SessionInfo& sessionInfo) {
  std::wstring path = L"/handshake";
  // This item brings the "?", and the later ones start with "&", so it has to stay first.
  path += L"?client_session_id=" + UTF8ToWString(sessionInfo.GetClientSessionID());
  path += L"&propagation_channel_id=" + UTF8ToWString(PROPAGATION_CHANNEL_ID);
  path += L"&sponsor_id=" + UTF8ToWString(SPONSOR_ID);
  path += L"&client_version=" + UTF8ToWString(CLIENT_VERSION);
  path += L"&server_secret=" + UTF8ToWString(sessionInfo.GetWebServerSecret());
  path += L"&relay_protocol=" + RelayProtocolName();
  for (const ServerEntry& entry : serverList_.GetList()) {
    path += L"&known_server=" + UTF8ToWString(entry.ipAddress);
  }
  return path;
}

bool ITransport::DoHandshake(SessionInfo& sessionInfo) {
  std::optional<std::string> response;
  if (serverRequests_ != nullptr) {
    // IsConnected is false until the start has succeeded, so a handshake made from ConnectToServer
    // takes a route outside this transport's own tunnel.
    response = serverRequests_->MakeRequest({.currentTransport = this,
                                             .route = ServerRequestRoute::AnyRoute,
                                             .sessionInfo = sessionInfo,
                                             .path = BuildHandshakePath(sessionInfo),
                                             .stopCondition = WorkerStopCondition()});
  }
  // An absent or empty answer returns false and leaves the server's place in the list alone; only
  // an answer that cannot be parsed moves it and throws.
  if (!response || response->empty()) {
    PostLogMessage(LogSensitivity::Plain, false, L"Handshake failed");
    return false;
  }
  if (sessionInfo.ParseHandshakeResponse(*response)) return true;
  PostLogMessage(LogSensitivity::Plain, false, L"%s: ParseHandshakeResponse failed",
                 L"ITransport::DoHandshake");
  if (sessionInfo.HasServerEntry()) MarkCurrentServerFailed(sessionInfo.GetServerEntry());
  throw TransportFailed(true);
}

bool ITransport::HasUsableServer() {
  for (const ServerEntry& entry : serverList_.GetList()) {
    if (ServerSupportsTransport(entry)) return true;
  }
  return false;
}

SessionInfo ITransport::GetSessionInfo() const {
  // The copy that is returned is made before the lock is released, so it cannot mix old and new
  // session fields.
  AutoMUTEX lock(sessionInfoMutex_);
  return sessionInfo_;
}

int ITransport::AddServerEntries(const std::wstring& protocolName,
                                 const std::vector<std::string>& encodedServerEntries,
                                 const std::optional<ServerEntry>& ownServerEntry) {
  ServerList serverList(WStringToUTF8(protocolName));
  return serverList.AddEntriesToList(encodedServerEntries, ownServerEntry);
}
