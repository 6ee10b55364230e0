#pragma once
// The operating system's dial-up and VPN client: a phone book of entries (with
// their pre-shared keys), asynchronous dials that report their progress, the
// links they bring up, and hang-up.
//
// Two back ends sit behind one interface:
//  - NetworkManager over D-Bus: an L2TP/IPsec connection profile made from the
//    entry and activated; where NetworkManager or its L2TP plugin is missing, a
//    dial fails at once with ERROR_VPN_NOT_AVAILABLE and a text that says why.
//  - Simulated: links whose state lives in the registry database and whose
//    outcomes a test scripts (see ras_simulated.h); for tests and the demo.
// SystemRemoteAccess() picks one: the simulated service only when the
// environment variable TOV_VPN_BACKEND is "simulated", NetworkManager otherwise.
//
// Results are Windows RAS and system error codes, since callers test for them.
// Texts are UTF-8.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync.h"

namespace platform {

// Result codes.
inline constexpr std::uint32_t RAS_SUCCESS = 0;
// The handle names no link (any more).
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
// The entry name is not usable as one.
inline constexpr std::uint32_t ERROR_INVALID_NAME = 123;
// ValidateEntryName: the phone book already has the entry.
inline constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr std::uint32_t ERROR_CANNOT_FIND_PHONEBOOK_ENTRY = 623;
// The link ended before it was up (dropped by the other side or the network).
inline constexpr std::uint32_t ERROR_PORT_DISCONNECTED = 628;
// HangUp: the handle names no link.
inline constexpr std::uint32_t ERROR_NO_CONNECTION = 668;
// The user name or password was refused.
inline constexpr std::uint32_t ERROR_AUTHENTICATION_FAILURE = 691;
// The system has no L2TP/IPsec VPN client this service can use (for example no
// NetworkManager, or no L2TP plugin); ErrorText tells which.
inline constexpr std::uint32_t ERROR_VPN_NOT_AVAILABLE = 711;
// The VPN could not be brought up for another reason (server unreachable,
// security negotiation failed).
inline constexpr std::uint32_t ERROR_VPN_FAILED = 800;
// The server did not answer in time.
inline constexpr std::uint32_t ERROR_VPN_TIMEOUT = 809;

// The name of the client's one phone-book entry.
inline constexpr const char* kVpnEntryName = "Tovrane3";

// Entry options, with the Windows flag values that stored entries keep.
inline constexpr std::uint32_t RASEO_RequireDataEncryption = 0x00001000;
inline constexpr std::uint32_t RASEO_RequireMsEncryptedPw = 0x00000800;
inline constexpr std::uint32_t RASEO_SwCompression = 0x00000200;
inline constexpr std::uint32_t RASEO_ModemLights = 0x00000100;
inline constexpr std::uint32_t RASEO_RemoteDefaultGateway = 0x00000010;
inline constexpr std::uint32_t RASEO_IpHeaderCompression = 0x00000008;
inline constexpr std::uint32_t RASEO2_SecureFileAndPrint = 0x00000001;
inline constexpr std::uint32_t RASEO2_SecureClientForMSNet = 0x00000002;
inline constexpr std::uint32_t RASEO2_DontNegotiateMultilink = 0x00000004;
inline constexpr std::uint32_t RASEO2_UsePreSharedKey = 0x00000010;
inline constexpr std::uint32_t RASEO2_DisableNbtOverIP = 0x00000040;
inline constexpr std::uint32_t RASNP_Ip = 4;
inline constexpr std::uint32_t RASFP_Ppp = 1;
inline constexpr std::uint32_t ET_Require = 1;
inline constexpr std::uint32_t VS_L2tpOnly = 3;

// One phone-book entry.
struct PhoneBookEntry {
  // The server: a host name or address.
  std::string serverAddress;
  std::uint32_t options = 0;   // RASEO_* flags
  std::uint32_t options2 = 0;  // RASEO2_* flags
  std::uint32_t netProtocols = RASNP_Ip;
  std::uint32_t framingProtocol = RASFP_Ppp;
  std::string deviceType = "vpn";
  std::uint32_t encryptionType = ET_Require;
  std::uint32_t vpnStrategy = VS_L2tpOnly;

  bool operator==(const PhoneBookEntry&) const = default;
};

// What a dial needs besides the entry.
struct DialParameters {
  std::string entryName;
  // The PPP login inside the tunnel.
  std::string userName;
  std::string password;
};

// Identifies one link for as long as it exists; 0 is none.
using RasConnectionHandle = std::uint64_t;

// The progress of a link, with the Windows state numbers (logged in hex).
enum class RasConnectionState : std::uint32_t {
  OpenPort = 0,
  PortOpened = 1,
  ConnectDevice = 2,
  DeviceConnected = 3,
  AllDevicesConnected = 4,
  Authenticate = 5,
  AuthProject = 10,
  Authenticated = 14,
  Projected = 18,
  Connected = 0x2000,
  Disconnected = 0x2001,
};

// One notification of a dial.
struct DialProgress {
  RasConnectionHandle connection = 0;
  RasConnectionState state = RasConnectionState::OpenPort;
  // 0, or the code the dial failed with (it is then over).
  std::uint32_t error = 0;
  // A finer code of the back end, 0 when it has none.
  std::uint32_t extendedError = 0;
};

// Called for each step of a dial, in order, on a thread of the dial's own (never
// the caller's, never the service's), which the function may block: a dial's
// notifications stop after the one that reports Connected or an error, or after
// the function returns false.
using DialNotification = std::function<bool(const DialProgress&)>;

struct ConnectStatus {
  RasConnectionState state = RasConnectionState::OpenPort;
  // The code the link failed with; 0 while it is fine.
  std::uint32_t error = 0;
};

struct ActiveConnection {
  RasConnectionHandle connection = 0;
  std::string entryName;
};

// A handle stays valid after its link failed or dropped until HangUp, and after
// HangUp until the link has been taken down and the dial's last notification has
// returned; from then on GetConnectStatus answers ERROR_INVALID_HANDLE and
// nothing calls the dial's notification function any more.
//
// Every method may be called from any thread except the dial's notification
// thread (HangUp there would wait for itself).
class IRemoteAccess {
 public:
  virtual ~IRemoteAccess() = default;

  // RAS_SUCCESS when the name is free, ERROR_ALREADY_EXISTS when the phone book
  // has an entry of that name, ERROR_INVALID_NAME when it cannot be one.
  virtual std::uint32_t ValidateEntryName(const std::string& entryName) = 0;
  // Creates or replaces the entry; its pre-shared key is kept.
  virtual std::uint32_t SetEntryProperties(const std::string& entryName, const PhoneBookEntry& entry) = 0;
  virtual std::uint32_t GetEntryProperties(const std::string& entryName, PhoneBookEntry& entry) = 0;
  // Stores the key that authenticates the IPsec layer of the entry's dials.
  virtual std::uint32_t SetPreSharedKey(const std::string& entryName, const std::string& key) = 0;
  // ERROR_CANNOT_FIND_PHONEBOOK_ENTRY when there is none.
  virtual std::uint32_t DeleteEntry(const std::string& entryName) = 0;
  // The entry names, in the order they were first written.
  virtual std::uint32_t EnumEntries(std::vector<std::string>& names) = 0;

  // Starts a dial of the entry and returns at once with the new link's handle in
  // *connection. Every failure after the start (the back end missing included)
  // arrives as a notification with an error.
  virtual std::uint32_t Dial(const DialParameters& parameters, DialNotification notify,
                             RasConnectionHandle* connection) = 0;
  // Sets the event once when the link is down: dropped, failed or hung up (at
  // once when it already is). The service holds the event until then.
  virtual std::uint32_t NotifyOnDisconnection(RasConnectionHandle connection,
                                              std::shared_ptr<Event> event) = 0;
  // Starts taking the link down and returns; ERROR_NO_CONNECTION for a handle
  // that names no link.
  virtual std::uint32_t HangUp(RasConnectionHandle connection) = 0;
  virtual std::uint32_t GetConnectStatus(RasConnectionHandle connection, ConnectStatus& status) = 0;
  // The links that exist, dialled by this process or left over by an earlier one
  // (a left-over link can be hung up like any other).
  virtual std::uint32_t EnumConnections(std::vector<ActiveConnection>& connections) = 0;
  // The client's own IPv4 address on a connected link, dotted.
  virtual std::uint32_t GetClientAddress(RasConnectionHandle connection, std::string& address) = 0;

  // The text for a result code; empty for a code it does not know. For
  // ERROR_VPN_NOT_AVAILABLE it says what is missing:
  // "L2TP/IPsec VPN is not available on this system: <reason>".
  virtual std::string ErrorText(std::uint32_t code) = 0;
};

// The service the client uses (see the top of this file); made at the first call
// and destroyed when the process exits (its links stay up). May be called from
// any thread.
IRemoteAccess& SystemRemoteAccess();

// The back ends, for tests that want one regardless of the environment.
// The simulated service keeps its state in the user's registry store.
std::unique_ptr<IRemoteAccess> MakeSimulatedRemoteAccess();
// NetworkManager on the bus at the D-Bus address given ("unix:path=..."); an
// empty address means the system bus, or the address in the environment variable
// TOV_NM_BUS_ADDRESS when that is set.
std::unique_ptr<IRemoteAccess> MakeNetworkManagerRemoteAccess(const std::string& busAddress = "");

}  // namespace platform
