/*
 * Connects through the system's remote access service, trying one server per ConnectToServer call:
 * pick a server, shake hands to get the pre-shared key, repair the machine's settings, dial, and
 * wait for the outcome. Dial progress arrives in RasDialCallback, which records it in the shared
 * link state, while the worker watches that state in WaitForConnectionStateToChangeFrom.
 * ReleaseLink hangs up and deletes the phone book entry; it runs before each dial and after each
 * failed attempt, because every dial uses the same entry name.
 */
#include "transports/vpn_transport.h"

#include <chrono>

#include <json/value.h>

#include "diagnostics/log.h"
#include "encoding/encoding.h"
#include "transports/vpn_repairs.h"

namespace {

using platform::RasConnectionHandle;
using platform::RasConnectionState;
using std::chrono::milliseconds;

constexpr const char* kEntryName = platform::kVpnEntryName;
constexpr const char* kHandshakeCapability = "handshake";

// Also the longest time a stop goes unnoticed while the worker waits for the dial.
constexpr milliseconds kStateWaitInterval(100);
constexpr milliseconds kDialTimeLimit(20000);
constexpr milliseconds kHangUpPollInterval(100);
constexpr milliseconds kHangUpTimeLimit(5000);

template <typename... Args>
void Log(const wchar_t* format, const Args&... args) {
  PostLogMessage(LogSensitivity::Plain, false, format, args...);
}

template <typename... Args>
void LogDebug(const wchar_t* format, const Args&... args) {
  PostLogMessage(LogSensitivity::Plain, true, format, args...);
}

// Describes an L2TP-only link that must be encrypted and becomes the default route.
// RASEO2_UsePreSharedKey makes IPsec authenticate with a stored key, which is why Establish has to
// call SetPreSharedKey for the entry before dialling.
platform::PhoneBookEntry VpnEntry(const std::string& serverAddress) {
  platform::PhoneBookEntry entry;
  entry.serverAddress = serverAddress;
  entry.options = platform::RASEO_RequireDataEncryption | platform::RASEO_RequireMsEncryptedPw |
                  platform::RASEO_SwCompression | platform::RASEO_ModemLights |
                  platform::RASEO_RemoteDefaultGateway | platform::RASEO_IpHeaderCompression;
  entry.netProtocols = platform::RASNP_Ip;
  entry.framingProtocol = platform::RASFP_Ppp;
  entry.deviceType = "vpn";
  entry.encryptionType = platform::ET_Require;
  entry.vpnStrategy = platform::VS_L2tpOnly;
  entry.options2 = platform::RASEO2_SecureFileAndPrint | platform::RASEO2_SecureClientForMSNet |
                   platform::RASEO2_DontNegotiateMultilink | platform::RASEO2_UsePreSharedKey |
                   platform::RASEO2_DisableNbtOverIP;
  return entry;
}

// Accepts 5.1, 5.2 and everything from 6.0 on; 5.0 is refused.
bool IsXPOrLater(const platform::WindowsVersion& version) {
  return version.major > 5 || (version.major == 5 && version.minor > 0);
}

}  // namespace

// The base class reads options before the move into options_, and remoteAccess_ reads options_
// after it, so the order of initialisation matters. A remote access object passed in is only
// referenced and must outlive the transport.
VPNTransport::VPNTransport(VPNTransportOptions options)
    : ITransport(WStringToUTF8(kVPNTransportProtocolName), options.serverRequests),
      options_(std::move(options)),
      remoteAccess_(options_.remoteAccess != nullptr ? *options_.remoteAccess
                                                     : platform::SystemRemoteAccess()) {}

VPNTransport::~VPNTransport() {
  // The worker has to end while the members it uses still exist.
  StopAndWait();
  // A link still held is one whose hang-up failed, already logged; with none, a
  // link of the entry left by an earlier run is taken down.
  if (connection_ == 0) ReleaseResources();
}

// The id is the client's address on the link, asked for on first use and then kept. An empty
// answer is not final: the next call asks again.
std::wstring VPNTransport::SessionId(const SessionInfo&) const {
  AutoMUTEX lock(sessionIdMutex_);
  // One copy of the handle serves both the test and the query, so a change by the worker in
  // between cannot mix two values.
  const RasConnectionHandle connection = connection_;
  if (sessionId_.empty() && connection != 0 && link_->state == VPNConnectionState::Connected) {
    std::string address;
    if (const std::uint32_t error = remoteAccess_.GetClientAddress(connection, address)) {
      Log(L"RasGetProjectionInfo failed (%d)", error);
    }
    sessionId_ = WidenForLog(address);
  }
  return sessionId_;
}

std::wstring VPNTransport::LastErrorText() const { return std::to_wstring(link_->lastError.load()); }

bool VPNTransport::ServerSupportsTransport(const ServerEntry& serverEntry) const {
  // Without a web server of its own in reach, the handshake needs another
  // transport's one-off connection.
  if (!serverEntry.HasCapability(kHandshakeCapability) &&
      !(options_.canConnectTemporarily && options_.canConnectTemporarily(serverEntry))) {
    return false;
  }
  return serverEntry.HasCapability(WStringToUTF8(ProtocolName()));
}

// Passing false makes the check report the reasons instead of throwing.
bool VPNTransport::StopSignalled() {
  const StopCondition stop = WorkerStopCondition();
  return stop.signal->CheckSignal(stop.reasons, false) != 0;
}

// The list's order is the order of preference. The entry is returned as a copy, so later changes
// to the list do not affect the attempt.
std::optional<ServerEntry> VPNTransport::FirstUsableServer() {
  for (const ServerEntry& entry : GetServerList().GetList()) {
    if (ServerSupportsTransport(entry)) return entry;
  }
  return std::nullopt;
}

int VPNTransport::UsableServerCount() {
  int count = 0;
  for (const ServerEntry& entry : GetServerList().GetList()) count += ServerSupportsTransport(entry) ? 1 : 0;
  return count;
}

void VPNTransport::ConnectToServer() {
  if (!serverListReorder_.IsRunning()) serverListReorder_.Start(&GetServerList());
  if (IsFirstConnectionAttempt()) {
    Log(L"%s connecting to server...", DisplayName());
  } else {
    Log(L"%s connecting to next server of %d known servers...", DisplayName(), UsableServerCount());
  }
  try {
    RunConnectionSteps();
  } catch (...) {
    // Cleans up whatever kind of exception ended the steps, then passes it on unchanged. A stop is
    // not logged as a failed connection.
    ReleaseResources();
    if (!StopSignalled()) Log(L"%s server connection failed.", DisplayName());
    throw;
  }
  Log(L"%s successfully connected.", DisplayName());
}

// For conditions that trying another server would not cure, in contrast to TransportFailed(true),
// which asks for the next one.
void VPNTransport::CancelRun(const wchar_t* reason) {
  Log(L"%s", reason);
  // The run's signal gets it too, and the connection manager ends the run.
  WorkerStopSignal().AddReasons(StopReason::Cancel);
  throw IWorkerThread::Abort();
}

void VPNTransport::RunConnectionSteps() {
  platform::WindowsVersion version;
  // Without a way to learn the version, or when the query fails, the system counts as unsupported.
  if (!options_.windowsVersion || !options_.windowsVersion(version) || !IsXPOrLater(version)) {
    CancelRun(L"VPN requires Windows XP or greater");
  }
  const std::optional<ServerEntry> server = FirstUsableServer();
  if (!server) CancelRun(L"No known servers support this transport type.");

  SessionInfo session;
  session.Set(*server);
  Json::Value connecting(Json::objectValue);
  connecting["ipAddress"] = server->ipAddress;
  AddDiagnosticRecord("ConnectingServer", connecting);

  // The handshake reaches the server before the VPN exists; it brings the key.
  if (!DoHandshake(session)) {
    // The server is marked before the throw, so that the next attempt finds the failure already
    // recorded.
    MarkCurrentServerFailed(*server);
    throw TransportFailed(true);
  }
  // Both repairs must precede the dial, which depends on IPsec being allowed and on these
  // services.
  FixProhibitIpSec();
  FixVPNServices(version);
  // Establish returning true only means that the dial is under way. The wait also returns true
  // when the state has become Failed or Disconnected, hence the final comparison with Connected.
  if (!Establish(UTF8ToWString(server->ipAddress), UTF8ToWString(session.GetL2TPIpsecPSK())) ||
      !WaitForConnectionStateToChangeFrom() || link_->state != VPNConnectionState::Connected) {
    MarkCurrentServerFailed(*server);
    throw TransportFailed(true);
  }
  // A one-off connection to a given server leaves the order of the list alone.
  if (GetTempConnectServerEntry() == nullptr) GetServerList().MoveEntriesToFront({*server}, true);
  {
    // The session is published only once the link is up, so a failed attempt leaves the earlier
    // one in place.
    AutoMUTEX lock(SessionInfoMutex());
    MutableSessionInfo() = session;
  }
  PatchDNS(version);
  // The result is ignored: a cache that could not be emptied does not undo a working connection.
  FlushDnsCache();
}

bool VPNTransport::Establish(const std::wstring& serverAddress, const std::wstring& preSharedKey) {
  // Takes down what an earlier attempt left under the same entry name. If the state afterwards is
  // still Connecting or Connected, the check below refuses to dial.
  ReleaseResources();
  const VPNConnectionState state = link_->state;
  if (state != VPNConnectionState::Disconnected && state != VPNConnectionState::Failed) {
    Log(L"Invalid VPN connection state in Establish (%d)", state);
    return false;
  }
  const auto failed = [this](const wchar_t* format, std::uint32_t error) {
    Log(format, error);
    link_->lastError = error;
    return false;
  };
  // An existing entry is no obstacle, since SetEntryProperties then overwrites it.
  std::uint32_t error = remoteAccess_.ValidateEntryName(kEntryName);
  if (error != platform::RAS_SUCCESS && error != platform::ERROR_ALREADY_EXISTS) {
    return failed(L"RasValidateEntryName failed (%d)", error);
  }
  if ((error = remoteAccess_.SetEntryProperties(kEntryName, VpnEntry(WStringToUTF8(serverAddress))))) {
    return failed(L"RasSetEntryProperties failed (%d)", error);
  }
  if ((error = remoteAccess_.SetPreSharedKey(kEntryName, WStringToUTF8(preSharedKey)))) {
    return failed(L"RasSetCredentials failed (%d)", error);
  }

  connection_ = 0;
  // Set before dialling because the callback may run before Dial returns; set afterwards, it could
  // overwrite a Connected or Failed already reported.
  link_->Set(VPNConnectionState::Connecting);
  const platform::DialParameters parameters{kEntryName, options_.pppUserName, options_.pppPassword};
  platform::RasConnectionHandle connection = 0;
  // The callback is given the link state and the remote access object rather than this transport,
  // so it touches no other member.
  error = remoteAccess_.Dial(
      parameters,
      [&remoteAccess = remoteAccess_, link = link_](const platform::DialProgress& progress) {
        return RasDialCallback(remoteAccess, *link, progress);
      },
      &connection);
  // Stored before the result is looked at: a failed RasDial can still leave a handle that has to
  // be hung up.
  connection_ = connection;
  if (error == platform::RAS_SUCCESS) return true;
  link_->Set(VPNConnectionState::Failed);
  return failed(L"RasDial failed (%d)", error);
}

// Turns each progress report into a link state. For a finished dial it does not return until the
// link ends, so it must not run on the worker thread, which has to go on after the dial.
bool VPNTransport::RasDialCallback(platform::IRemoteAccess& remoteAccess, LinkState& link,
                                   const platform::DialProgress& progress) {
  LogDebug(L"RasDialCallback (%x %d)", progress.state, progress.error);
  if (progress.error != 0) {
    Log(L"VPN connection failed: %S (%d)", remoteAccess.ErrorText(progress.error), progress.error);
    // The code first: whoever sees the state Failed finds it.
    link.lastError = progress.error;
    link.Set(VPNConnectionState::Failed);
    return true;
  }
  if (progress.state != RasConnectionState::Connected) {
    LogDebug(L"VPN establishing connection... (%x)", progress.state);
    // Repeating Connecting is not redundant: it lets the waiting worker see that the dial is
    // moving on.
    link.Set(VPNConnectionState::Connecting);
    return true;
  }
  auto disconnected = std::make_shared<platform::Event>(platform::Event::Kind::AutoReset);
  // The watch for the link's end is registered before Connected is announced, so a link is not
  // reported as up without anyone noticing its loss.
  if (const std::uint32_t error = remoteAccess.NotifyOnDisconnection(progress.connection, disconnected)) {
    Log(L"RasConnectionNotification failed (%d)", error);
    return true;
  }
  link.Set(VPNConnectionState::Connected);
  disconnected->Wait();
  link.Set(VPNConnectionState::Disconnected);
  return true;
}

bool VPNTransport::WaitForConnectionStateToChangeFrom() {
  milliseconds waited(0);
  while (link_->state == VPNConnectionState::Connecting) {
    const bool changed = link_->changed.Wait(kStateWaitInterval);
    // Each round counts as a full 100 ms even if a change ended it early. A silent dial is given
    // up in round 200; one that kept changing until then is given up at its first round without a
    // change.
    waited += kStateWaitInterval;
    // A user who stops during the dial need not wait for its outcome.
    if (StopSignalled()) throw IWorkerThread::Abort();
    // A dial that moves on from state to state is not stuck, however long it takes.
    if (!changed && waited >= kDialTimeLimit) return false;
  }
  return true;
}

RasConnectionHandle VPNTransport::GetActiveRasConnection() {
  // The handle of this object's own dial comes first. The search by entry name finds a link that
  // an earlier run left behind; 0 means none was found or the listing failed.
  if (const RasConnectionHandle connection = connection_) return connection;
  std::vector<platform::ActiveConnection> connections;
  if (const std::uint32_t error = remoteAccess_.EnumConnections(connections)) {
    Log(L"RasEnumConnections failed (%d)", error);
    return 0;
  }
  for (const platform::ActiveConnection& active : connections) {
    if (active.entryName == kEntryName) return active.connection;
  }
  return 0;
}

void VPNTransport::ReleaseResources() { ReleaseLink(); }

// Returns true when no link is left or it was fully taken down. The false returns keep connection_
// as it is, so the next call tries the same handle again.
bool VPNTransport::ReleaseLink() {
  const RasConnectionHandle connection = GetActiveRasConnection();
  if (connection == 0) return true;
  const std::uint32_t hungUp = remoteAccess_.HangUp(connection);
  if (hungUp == platform::ERROR_NO_CONNECTION) return true;
  if (hungUp != platform::RAS_SUCCESS) {
    Log(L"RasHangUp failed (%d)", hungUp);
    return false;
  }
  // The handle stays valid until the link is down and its last notification
  // has returned.
  for (milliseconds waited(0);; waited += kHangUpPollInterval) {
    platform::ConnectStatus status;
    const std::uint32_t result = remoteAccess_.GetConnectStatus(connection, status);
    // The invalid handle is the awaited outcome here, not an error. Otherwise the loop gives up
    // after 50 sleeps of 100 ms.
    if (result == platform::ERROR_INVALID_HANDLE) break;
    if (waited >= kHangUpTimeLimit) {
      Log(L"RasHangUp/RasGetConnectStatus timed out (%d)", result);
      return false;
    }
    platform::Sleep(kHangUpPollInterval);
  }
  // No notification comes for a link that is gone, so a dial hung up while
  // still under way would otherwise stay "connecting" and refuse the next one.
  VPNConnectionState connecting = VPNConnectionState::Connecting;
  // Only Connecting is replaced, so a Failed or Disconnected that the callback has recorded stays.
  // The event wakes a waiter at once.
  if (link_->state.compare_exchange_strong(connecting, VPNConnectionState::Disconnected))
    link_->changed.Set();
  const std::uint32_t deleted = remoteAccess_.DeleteEntry(kEntryName);
  // An entry that is already gone is as good as one deleted now.
  if (deleted != platform::RAS_SUCCESS && deleted != platform::ERROR_CANNOT_FIND_PHONEBOOK_ENTRY) {
    Log(L"RasDeleteEntry failed (%d)", deleted);
    return false;
  }
  connection_ = 0;
  return true;
}
