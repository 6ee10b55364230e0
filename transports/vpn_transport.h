#pragma once
// The transport that connects the whole computer to a server through the
// system's own L2TP/IPsec VPN client: it makes the handshake itself (which brings
// the link's pre-shared key), writes the one phone-book entry "Tovrane3", dials
// it and follows the dial's progress, and hangs up and deletes the entry when the
// connection ends. The link becomes the machine's default route, so the client
// runs the session's web requests and statistics itself, beside a local HTTP
// proxy.
//
// Apart from construction, destruction and the descriptions, everything runs on
// the transport's worker thread, or on the owner's thread once the worker ended;
// the dial's notifications arrive on a thread of the dial service.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ras.h"
#include "platform/sync.h"
#include "platform/system_info.h"
#include "transports/server_list_reorder.h"
#include "transports/transport.h"

inline constexpr const wchar_t* kVPNTransportProtocolName = L"VPN";
inline constexpr const wchar_t* kVPNTransportDisplayName = L"VPN";

enum class VPNConnectionState : std::int32_t { Disconnected = 0, Connecting = 1, Connected = 2, Failed = 3 };

struct VPNTransportOptions {
  // Carries the handshake; without it every handshake fails. Not owned;
  // outlives the transport.
  IServerRequester* serverRequests = nullptr;
  // True when some transport can make a one-off connection to the server, so
  // that a server whose web server cannot be reached from outside still gets
  // its handshake. None: no transport can. May be called on the worker thread.
  std::function<bool(const ServerEntry&)> canConnectTemporarily;
  // The dial service; none: the system's. Not owned; outlives the transport.
  platform::IRemoteAccess* remoteAccess = nullptr;
  // The system's version, which decides whether the VPN can work at all and
  // which repairs apply.
  std::function<bool(platform::WindowsVersion&)> windowsVersion = &platform::GetWindowsVersion;
  // The PPP login inside the tunnel; the server is given them as they are.
  std::string pppUserName = "user";
  std::string pppPassword = "kobilunt";
};

class VPNTransport : public ITransport {
 public:
  explicit VPNTransport(VPNTransportOptions options = {});
  // Stops the worker; then, unless a link is still held, hangs up a link of
  // the entry left from before.
  ~VPNTransport() override;

  // May be called from any thread.
  std::wstring ProtocolName() const override { return kVPNTransportProtocolName; }
  std::wstring DisplayName() const override { return kVPNTransportDisplayName; }
  std::wstring RelayProtocolName() const override { return ProtocolName(); }
  // The client's own address on the link, taken the first time it is asked
  // while connected and kept for the life of the object; empty before.
  std::wstring SessionId(const SessionInfo& sessionInfo) const override;
  bool ClientRunsSessionProtocol() const override { return true; }
  // The code of the last failed dial, in decimal.
  std::wstring LastErrorText() const override;
  bool CannotConnectTemporarily() const override { return true; }
  bool ServerRequestsBypassTunnel() const override { return true; }
  // The server offers "VPN", and its handshake can be made: directly (it offers
  // "handshake") or through a one-off connection of another transport.
  bool ServerSupportsTransport(const ServerEntry& serverEntry) const override;

  // Hangs up the link (the one dialled, else one of the entry left from before),
  // waits up to 5 seconds for it to go and deletes the entry; a failure is
  // logged and leaves the entry in the phone book. Safe to repeat.
  void ReleaseResources() override;

  VPNConnectionState GetConnectionState() const { return link_->state; }

 protected:
  void ConnectToServer() override;
  // True exactly while the link is up.
  bool DoPeriodicCheck() override { return link_->state == VPNConnectionState::Connected; }

 private:
  // What the dial's notifications share with the worker. The notification
  // function holds it too, so that a notification that comes late never touches
  // a transport that is gone.
  struct LinkState {
    std::atomic<VPNConnectionState> state{VPNConnectionState::Disconnected};
    // Set after every change of the state.
    platform::Event changed{platform::Event::Kind::AutoReset};
    std::atomic<std::uint32_t> lastError{0};

    void Set(VPNConnectionState newState) {
      state = newState;
      changed.Set();
    }
  };

  void RunConnectionSteps();
  // False, logged, when the link or the entry could not be removed.
  bool ReleaseLink();
  // Ends the whole run: the VPN cannot work here.
  [[noreturn]] void CancelRun(const wchar_t* reason);
  // The first server of the list this transport can use; none when there is none.
  std::optional<ServerEntry> FirstUsableServer();
  int UsableServerCount();
  bool Establish(const std::wstring& serverAddress, const std::wstring& preSharedKey);
  // Waits while the link is connecting; false after 20 seconds of it. Throws
  // IWorkerThread::Abort when a stop is signalled meanwhile.
  bool WaitForConnectionStateToChangeFrom();
  platform::RasConnectionHandle GetActiveRasConnection();
  // Whether the worker has been told to stop, without throwing.
  bool StopSignalled();
  // The dial's notification; runs on the dial's thread and blocks there while
  // the link is up.
  static bool RasDialCallback(platform::IRemoteAccess& remoteAccess, LinkState& link,
                              const platform::DialProgress& progress);

  const VPNTransportOptions options_;
  platform::IRemoteAccess& remoteAccess_;
  const std::shared_ptr<LinkState> link_ = std::make_shared<LinkState>();
  // The dialled link; 0 when none is held. Read by SessionId on other threads.
  std::atomic<platform::RasConnectionHandle> connection_{0};
  mutable platform::Mutex sessionIdMutex_;
  mutable std::wstring sessionId_;
  ServerListReorder serverListReorder_;
};
