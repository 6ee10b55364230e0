// The dial service on NetworkManager: a dial turns the phone-book entry into an
// L2TP/IPsec VPN profile of NetworkManager's L2TP plugin, activates it over
// D-Bus and follows the VPN's state signals; a hang-up deactivates it, deleting
// the entry deletes the profile. Secrets (the pre-shared key, the PPP password)
// travel only inside the D-Bus message that adds the profile.

#include <cryptopp/sha.h>
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

#include "platform/ras_service.h"

namespace platform {
namespace {

// The bus name and the main interface have the same text but separate roles: calls are addressed
// to kNmService, while each interface constant selects the method, property or signal on the
// object at a path.
constexpr const char* kNmService = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
constexpr const char* kNmInterface = "org.freedesktop.NetworkManager";
constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* kSettingsInterface = "org.freedesktop.NetworkManager.Settings";
constexpr const char* kProfileInterface = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr const char* kActiveInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kVpnInterface = "org.freedesktop.NetworkManager.VPN.Connection";
constexpr const char* kIp4ConfigInterface = "org.freedesktop.NetworkManager.IP4Config";
constexpr const char* kL2tpServiceType = "org.freedesktop.NetworkManager.l2tp";
// Where NetworkManager finds its VPN plugins' descriptions.
constexpr const char* kDefaultPluginFolders = "/usr/lib/NetworkManager/VPN:/etc/NetworkManager/VPN";
// Limits each blocking D-Bus call. Calls made on the loop thread hold up its queue and the signals
// of every link, so a call that gets no answer can delay all other work by 10 seconds.
constexpr int kCallTimeoutMs = 10000;
// A deactivation whose end NetworkManager never signals is taken as done then.
constexpr unsigned kDeactivationWaitMs = 10000;

// NetworkManager's VPN states and the reasons it gives for a failure.
enum VpnState : guint32 {
  // These numbers arrive in D-Bus messages and are compared directly, so they must stay equal to
  // NetworkManager's own values.
  kVpnPrepare = 1,
  kVpnNeedAuth = 2,
  kVpnConnect = 3,
  kVpnIpConfigGet = 4,
  kVpnActivated = 5,
  kVpnFailed = 6,
  kVpnDisconnected = 7,
};
// A state of the active connection, counted separately from the VPN states above: here 4 means
// gone, while VPN state 4 is kVpnIpConfigGet. OnSignal therefore has to know which signal
// delivered a number.
constexpr guint32 kActiveDeactivated = 4;
enum VpnReason : guint32 {
  // Reasons not listed here fall to the default branch of FailureCode.
  kReasonDeviceDisconnected = 3,
  kReasonServiceStopped = 4,
  kReasonConnectTimeout = 6,
  kReasonServiceStartTimeout = 7,
  kReasonServiceStartFailed = 8,
  kReasonNoSecrets = 9,
  kReasonLoginFailed = 10,
  kReasonConnectionRemoved = 11,
};

// Lets ErrorPtr own an error that GLib allocated. unique_ptr skips the deleter for null, which
// g_error_free does not accept.
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
// Drops one reference. A VariantPtr must therefore be given a reference of its own, never a
// floating value that a GLib call is about to consume.
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Turns a GLib error into text for the user, with the D-Bus error name moved to the end. For
// example, "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: No" becomes "No
// (org.freedesktop.DBus.Error.AccessDenied)". A null error gives a fixed text.
std::string Message(const ErrorPtr& error) {
  if (!error) return "unknown error";
  // The name has to be fetched before the strip below, which removes it from the message in place.
  // The result is an allocated string, or null for an error that did not come from a remote peer.
  gchar* remote = g_dbus_error_get_remote_error(error.get());
  std::string text = error->message;
  if (remote != nullptr) {
    g_dbus_error_strip_remote_error(error.get());
    text = std::string(error->message) + " (" + remote + ")";
    g_free(remote);
  }
  return text;
}

// The profile's identity follows from the entry name, so that the profile of an
// entry is found again without keeping its D-Bus path anywhere.
std::string ProfileUuid(const std::string& entryName) {
  // Changing this prefix or the hash would change every UUID, and profiles already stored would no
  // longer be found for replacement or deletion.
  const std::string input = "tovrane3 phone-book entry\n" + entryName;
  CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
  CryptoPP::SHA256().CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(input.data()),
                                     input.size());
  // Keeps the low four bits and sets the high four to 5, so a byte 0x3C becomes 0x5C.
  digest[6] = static_cast<CryptoPP::byte>((digest[6] & 0x0F) | 0x50);  // name-based version
  // Keeps the low six bits and sets the top two to binary 10, so a byte 0xFF becomes 0xBF.
  digest[8] = static_cast<CryptoPP::byte>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char* kHex = "0123456789abcdef";
  std::string uuid;
  // Only the first 16 of the 32 digest bytes are used. The hyphens before bytes 4, 6, 8 and 10
  // give the usual groups of 8, 4, 4, 4 and 12 digits.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
    uuid += kHex[digest[i] >> 4];
    uuid += kHex[digest[i] & 0x0F];
  }
  return uuid;
}

// True when one of NetworkManager's plugin descriptions names the L2TP service.
bool L2tpPluginInstalled() {
  // The variable replaces the default folders rather than adding to them; both are lists separated
  // by colons.
  const char* configured = std::getenv("TOV_NM_VPN_PLUGIN_DIRS");
  std::stringstream folders(configured != nullptr ? configured : kDefaultPluginFolders);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // With the error code given, a folder that is missing or cannot be opened yields an empty
    // iteration instead of an exception, and the search goes on with the next one.
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
      if (item.path().extension() != ".name") continue;
      std::ifstream file(item.path());
      std::string line;
      while (std::getline(file, line)) {
        // The whole line must match, so a description with spaces around the equals sign or after
        // the value is not recognised.
        if (line == std::string("service=") + kL2tpServiceType) return true;
      }
    }
  }
  return false;
}

// Adds one entry to an a{sv} dictionary. The new string value is floating and the builder takes it
// over, so nothing needs freeing here. GLib requires the text to be valid UTF-8.
void AddText(GVariantBuilder* builder, const char* key, const std::string& value) {
  g_variant_builder_add(builder, "{sv}", key, g_variant_new_string(value.c_str()));
}

// The L2TP plugin's settings for an entry. The plugin stores the pre-shared key
// and password as secrets (flags 0: kept by NetworkManager, readable by root only).
GVariant* ProfileSettings(const ras::LinkRequest& request) {
  const PhoneBookEntry& entry = request.entry;
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE("a{ss}"));
  auto set = [&](const char* key, const std::string& value) {
    g_variant_builder_add(&data, "{ss}", key, value.c_str());
  };
  set("gateway", entry.serverAddress);
  set("user", request.parameters.userName);
  set("password-flags", "0");
  // The same flag is tested again where the secrets are built; the two tests must agree, or the
  // profile would turn IPsec on without its key or carry a key it does not use.
  if (entry.options2 & RASEO2_UsePreSharedKey) {
    set("ipsec-enabled", "yes");
    set("ipsec-psk-flags", "0");
  }
  // Refusing these three methods leaves the MS-CHAP family for the PPP login, which is what the
  // entry's flag demands.
  if (entry.options & RASEO_RequireMsEncryptedPw) {
    for (const char* weak : {"refuse-eap", "refuse-pap", "refuse-chap"}) set(weak, "yes");
  }
  // The plugin's options switch compression off, whereas the entry's flags switch it on, so they
  // are written when the flag is absent. The header compression below is handled the same way.
  if (!(entry.options & RASEO_SwCompression)) {
    set("nobsdcomp", "yes");
    set("nodeflate", "yes");
  }
  if (!(entry.options & RASEO_IpHeaderCompression)) set("no-vj-comp", "yes");

  // Secrets go into a dictionary of their own, not into data, because NetworkManager treats the
  // two differently: ordinary settings can be read back by clients, secrets are held apart.
  GVariantBuilder secrets;
  g_variant_builder_init(&secrets, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&secrets, "{ss}", "password", request.parameters.password.c_str());
  if (entry.options2 & RASEO2_UsePreSharedKey) {
    g_variant_builder_add(&secrets, "{ss}", "ipsec-psk", request.preSharedKey.c_str());
  }

  GVariantBuilder connection;
  g_variant_builder_init(&connection, G_VARIANT_TYPE("a{sv}"));
  AddText(&connection, "id", request.parameters.entryName);
  AddText(&connection, "uuid", ProfileUuid(request.parameters.entryName));
  AddText(&connection, "type", "vpn");
  // The profile is meant to come up only through a dial, so NetworkManager must not activate it by
  // itself.
  g_variant_builder_add(&connection, "{sv}", "autoconnect", g_variant_new_boolean(FALSE));

  GVariantBuilder vpn;
  g_variant_builder_init(&vpn, G_VARIANT_TYPE("a{sv}"));
  AddText(&vpn, "service-type", kL2tpServiceType);
  g_variant_builder_add(&vpn, "{sv}", "data", g_variant_builder_end(&data));
  g_variant_builder_add(&vpn, "{sv}", "secrets", g_variant_builder_end(&secrets));

  GVariantBuilder ipv4;
  g_variant_builder_init(&ipv4, G_VARIANT_TYPE("a{sv}"));
  AddText(&ipv4, "method", "auto");
  // The sense is reversed here: with RASEO_RemoteDefaultGateway set, never-default is false and
  // the VPN may take the default route; without it, other traffic keeps its present route.
  g_variant_builder_add(&ipv4, "{sv}", "never-default",
                        g_variant_new_boolean((entry.options & RASEO_RemoteDefaultGateway) ? FALSE : TRUE));

  GVariantBuilder settings;
  g_variant_builder_init(&settings, G_VARIANT_TYPE("a{sa{sv}}"));
  // Passing a builder for the inner a{sv} ends that builder and consumes its contents, so
  // connection, vpn and ipv4 must not be used after these calls.
  g_variant_builder_add(&settings, "{sa{sv}}", "connection", &connection);
  g_variant_builder_add(&settings, "{sa{sv}}", "vpn", &vpn);
  g_variant_builder_add(&settings, "{sa{sv}}", "ipv4", &ipv4);
  // The result is a floating reference; the caller has to hand it to something that takes it over,
  // as g_variant_new does for the "@" format in Activate.
  return g_variant_builder_end(&settings);
}

// Translates the states on the way up. OnVpnState deals with activation, failure and disconnection
// before calling this, so the default branch serves only numbers not known here.
RasConnectionState DialState(guint32 vpnState) {
  switch (vpnState) {
    case kVpnPrepare:
      return RasConnectionState::PortOpened;
    case kVpnNeedAuth:
      return RasConnectionState::Authenticate;
    case kVpnConnect:
      return RasConnectionState::ConnectDevice;
    case kVpnIpConfigGet:
      return RasConnectionState::AuthProject;
    default:
      return RasConnectionState::OpenPort;
  }
}

// Chooses the result code for a link that ended without being asked to. A listed reason decides
// alone; for others it matters whether the link had been up: reason 0 gives
// ERROR_PORT_DISCONNECTED (628) after activation and ERROR_VPN_FAILED (800) before it.
std::uint32_t FailureCode(guint32 reason, bool wasUp) {
  switch (reason) {
    case kReasonConnectTimeout:
      return ERROR_VPN_TIMEOUT;
    case kReasonNoSecrets:
    case kReasonLoginFailed:
      return ERROR_AUTHENTICATION_FAILURE;
    case kReasonServiceStartTimeout:
    case kReasonServiceStartFailed:
      return ERROR_VPN_NOT_AVAILABLE;
    case kReasonDeviceDisconnected:
    case kReasonServiceStopped:
    case kReasonConnectionRemoved:
      return ERROR_PORT_DISCONNECTED;
    default:
      return wasUp ? ERROR_PORT_DISCONNECTED : ERROR_VPN_FAILED;
  }
}

// Runs dials on one loop thread. Start and Stop only queue work there, and D-Bus signals arrive
// there too, so links_ needs no lock; results go back through events_. EntryDeleted and
// NotAvailableReason work on the caller's thread, which is why bus_ and notAvailableReason_ are
// guarded by mutex_. Attach must come before the first Start or Stop, since events_ is used
// without a null check.
class NetworkManagerDriver final : public ras::LinkDriver {
 public:
  explicit NetworkManagerDriver(std::string busAddress)
      : busAddress_(std::move(busAddress)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)),
        thread_([this] { RunLoop(); }) {}
  NetworkManagerDriver(const NetworkManagerDriver&) = delete;
  NetworkManagerDriver& operator=(const NetworkManagerDriver&) = delete;

  ~NetworkManagerDriver() override {
    // The cleanup is queued because links_ belongs to the loop thread. Work queued earlier is run
    // first, and only after the thread has ended are the bus, loop and context released. No
    // deactivation is sent, so the VPNs stay up.
    RunOnLoop([this] {
      for (auto& [handle, link] : links_) Unsubscribe(link);
      links_.clear();
      g_main_loop_quit(loop_);
    });
    thread_.Wait();
    if (bus_ != nullptr) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  void Attach(ras::LinkEvents& events) override { events_ = &events; }

  void Start(const ras::LinkRequest& request) override {
    // The request is copied into the task, since it runs after this call may have returned. Tasks
    // run in the order queued, so a Stop that follows a Start finds that activation already
    // finished or failed.
    RunOnLoop([this, request] { Activate(request); });
  }

  void Stop(RasConnectionHandle connection) override {
    RunOnLoop([this, connection] { Deactivate(connection); });
  }

  std::vector<ActiveConnection> LeftOverLinks() override { return {}; }

  // A profile that cannot be deleted now (NetworkManager absent) stays; the next
  // dial of the entry replaces it.
  void EntryDeleted(const std::string& entryName) override {
    // This runs on the calling thread and may block it for the length of the D-Bus calls. The
    // reason for a missing bus is dropped, as there is no dial to report it to.
    std::string ignored;
    GDBusConnection* bus = Bus(ignored);
    if (bus == nullptr) return;
    if (auto profile = FindProfile(bus, entryName)) CallProfile(bus, *profile, "Delete");
    g_object_unref(bus);
  }

  std::string NotAvailableReason() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return notAvailableReason_;
  }

 private:
  // What the loop thread knows of one link.
  struct Link {
    // The D-Bus path of the active connection, which addresses its signals, its properties and its
    // deactivation.
    std::string activePath;
    // An own reference to the connection the subscriptions were made on. Bus may replace bus_
    // after a disconnect, and the subscription IDs mean nothing on another connection.
    GDBusConnection* bus = nullptr;
    std::vector<guint> subscriptions;
    // The last state handled, used to drop repeats. It starts at 0, so a reported state 0 is
    // ignored as well.
    guint32 lastVpnState = 0;
    bool up = false;
    // Set once a hang-up was requested; the end is then reported with code 0 instead of a failure.
    bool stopping = false;
    GSource* deactivationTimer = nullptr;
  };

  void RunLoop() {
    // GLib delivers signals to the context that was the thread's default at the time of
    // subscribing. Without this push they would go to the global default context and not to this
    // loop.
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  }

  // Hands work to the loop thread. The function is moved to the heap to outlive this call, and
  // GLib deletes it through the last argument once it has run. Called on the loop thread itself,
  // the work runs at once rather than being queued.
  void RunOnLoop(std::function<void()> work) {
    auto* task = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // The bus connection (a new reference), made on first use and again after it
  // closed; null with the reason when there is none.
  GDBusConnection* Bus(std::string& reason) {
    // The lock is held while connecting, so two threads cannot each open a connection. std::mutex
    // is not recursive, so callers must not already hold mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    if (bus_ != nullptr && g_dbus_connection_is_closed(bus_)) {
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    if (bus_ == nullptr) {
      GError* raw = nullptr;
      std::string address = busAddress_;
      if (address.empty()) {
        gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
        if (system != nullptr) {
          address = system;
          g_free(system);
        }
      }
      if (!address.empty()) {
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw);
      }
      if (bus_ == nullptr) {
        reason = "the system bus cannot be reached (" + Message(ErrorPtr(raw)) + ")";
        return nullptr;
      }
    }
    // The extra reference belongs to the caller and keeps the connection object alive even if
    // another thread replaces bus_ meanwhile.
    return static_cast<GDBusConnection*>(g_object_ref(bus_));
  }

  // Makes one blocking call to NetworkManager. On failure the result is null and error is set; on
  // success error is cleared. Floating arguments are consumed. A reply whose type differs from
  // replyType counts as a failure, and a null replyType accepts any reply.
  static VariantPtr Call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                         GVariant* arguments, const char* replyType, ErrorPtr& error) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kNmService, path, interface, method, arguments, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &raw);
    error.reset(raw);
    return VariantPtr(reply);
  }

  static void CallProfile(GDBusConnection* bus, const std::string& path, const char* method) {
    ErrorPtr error;
    // The outcome is ignored: deleting an old profile is best effort, and the callers carry on
    // either way.
    Call(bus, path.c_str(), kProfileInterface, method, nullptr, nullptr, error);
  }

  // Looks the profile up by the UUID derived from the entry name. An unknown UUID and a failed
  // call both give nullopt, so callers cannot tell them apart.
  static std::optional<std::string> FindProfile(GDBusConnection* bus, const std::string& entryName) {
    ErrorPtr error;
    VariantPtr reply = Call(bus, kSettingsPath, kSettingsInterface, "GetConnectionByUuid",
                            g_variant_new("(s)", ProfileUuid(entryName).c_str()), "(o)", error);
    if (!reply) return std::nullopt;
    const gchar* path = nullptr;
    // The "&o" format lends a pointer into the reply, so the path is copied into a string before
    // reply is released.
    g_variant_get(reply.get(), "(&o)", &path);
    return std::string(path);
  }

  // Reads one property and unwraps it from the variant that Get returns. Null stands for any
  // failure. The value's own type is not checked here, so callers test it before reading.
  static VariantPtr GetProperty(GDBusConnection* bus, const std::string& path, const char* interface,
                                const char* name) {
    ErrorPtr error;
    VariantPtr reply = Call(bus, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", interface, name), "(v)", error);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return VariantPtr(value);
  }

  // Asks the bus daemon itself whether NetworkManager's name has an owner. This does not start the
  // service, and it allows a clearer message than a failed call would give. An error counts as not
  // running.
  static bool NetworkManagerRunning(GDBusConnection* bus) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", kNmService), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw);
    ErrorPtr error(raw);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  void NotAvailable(RasConnectionHandle connection, const std::string& reason) {
    {
      // The reason is stored before the end is reported, so that whoever reacts to the event can
      // already read it. The lock is released first because NotAvailableReason takes the same
      // mutex. One text serves all links, and the latest replaces the one before.
      std::lock_guard<std::mutex> lock(mutex_);
      notAvailableReason_ = reason;
    }
    events_->Ended(connection, ERROR_VPN_NOT_AVAILABLE);
  }

  // On the loop thread.
  void Activate(const ras::LinkRequest& request) {
    const RasConnectionHandle connection = request.connection;
    std::string reason;
    GDBusConnection* bus = Bus(reason);
    if (bus == nullptr) return NotAvailable(connection, reason);
    // Releases the reference from Bus on every return path below.
    std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> held(bus, g_object_unref);
    if (!NetworkManagerRunning(bus)) {
      return NotAvailable(connection, "NetworkManager is not running (" + std::string(kNmService) +
                                          " is not on the system bus)");
    }
    if (!L2tpPluginInstalled()) {
      return NotAvailable(connection, "NetworkManager's L2TP plugin (network-manager-l2tp) is not installed");
    }
    events_->Progress(connection, RasConnectionState::OpenPort);
    // A profile left by an earlier dial is replaced, so that it carries this
    // dial's server and key.
    if (auto old = FindProfile(bus, request.parameters.entryName)) CallProfile(bus, *old, "Delete");

    ErrorPtr error;
    VariantPtr reply =
        Call(bus, kNmPath, kNmInterface, "AddAndActivate",
             g_variant_new("(@a{sa{sv}}oo)", ProfileSettings(request), "/", "/"), "(oo)", error);
    if (!reply) return NotAvailable(connection, "NetworkManager refused the VPN profile: " + Message(error));
    const gchar* profile = nullptr;
    const gchar* active = nullptr;
    g_variant_get(reply.get(), "(&o&o)", &profile, &active);

    Link& link = links_[connection];
    link.activePath = active;
    // Subscribing comes before reading the state, so a change between the two is not lost. If both
    // report the same state, OnVpnState drops the second one.
    Subscribe(bus, connection, link);
    if (VariantPtr state = GetProperty(bus, link.activePath, kVpnInterface, "VpnState")) {
      if (g_variant_is_of_type(state.get(), G_VARIANT_TYPE_UINT32)) {
        // The property carries no reason, so 0 is passed; a VPN already found in state 6 would end
        // with ERROR_VPN_FAILED.
        OnVpnState(connection, g_variant_get_uint32(state.get()), 0);
      }
    }
  }

  // Data for one callback. Every subscription and timer gets its own copy, deleted by GLib when it
  // is done with it. It holds the handle rather than a Link pointer, since the link may be gone
  // when the callback runs.
  struct SignalContext {
    NetworkManagerDriver* driver;
    RasConnectionHandle connection;
  };

  static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant* parameters, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    // Both signals are expected to carry a state and a reason; anything of another shape is
    // ignored, as g_variant_get would misread it.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    guint32 state = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &state, &reason);
    if (std::string_view(signal) == "VpnStateChanged") {
      context->driver->OnVpnState(context->connection, state, reason);
    } else if (state == kActiveDeactivated) {
      // Of the active connection's states only the final one matters, and it is turned into a VPN
      // disconnection. If the VPN signalled its own end first, the link is already erased and this
      // has no effect.
      context->driver->OnVpnState(context->connection, kVpnDisconnected, reason);
    }
  }

  // The VPN's own states, and the end of the active connection for a VPN that
  // goes without saying so.
  void Subscribe(GDBusConnection* bus, RasConnectionHandle connection, Link& link) {
    link.bus = static_cast<GDBusConnection*>(g_object_ref(bus));
    const std::pair<const char*, const char*> signals[] = {{kVpnInterface, "VpnStateChanged"},
                                                           {kActiveInterface, "StateChanged"}};
    for (const auto& [interface, member] : signals) {
      link.subscriptions.push_back(g_dbus_connection_signal_subscribe(
          bus, kNmService, interface, member, link.activePath.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          OnSignal, new SignalContext{this, connection},
          [](gpointer data) { delete static_cast<SignalContext*>(data); }));
    }
  }

  // Undoes Subscribe and cancels the deactivation timer. Fields are reset as they are released, so
  // a second call does nothing.
  void Unsubscribe(Link& link) {
    for (guint id : link.subscriptions) g_dbus_connection_signal_unsubscribe(link.bus, id);
    link.subscriptions.clear();
    if (link.bus != nullptr) g_object_unref(link.bus);
    link.bus = nullptr;
    if (link.deactivationTimer != nullptr) {
      g_source_destroy(link.deactivationTimer);
      g_source_unref(link.deactivationTimer);
      link.deactivationTimer = nullptr;
    }
  }

  // On the loop thread.
  void OnVpnState(RasConnectionHandle connection, guint32 state, guint32 reason) {
    auto it = links_.find(connection);
    // A signal already on its way can arrive after Finish erased the link; it is dropped here.
    if (it == links_.end()) return;
    Link& link = it->second;
    if (state == link.lastVpnState) return;
    link.lastVpnState = state;
    if (state == kVpnFailed || state == kVpnDisconnected) {
      const std::uint32_t code = link.stopping ? 0 : FailureCode(reason, link.up);
      if (code == ERROR_VPN_NOT_AVAILABLE) {
        std::lock_guard<std::mutex> lock(mutex_);
        notAvailableReason_ = "NetworkManager could not start its L2TP plugin";
      }
      return Finish(connection, code);
    }
    if (state == kVpnActivated) {
      // Remembered for FailureCode, so that a later loss counts as a drop rather than a failed
      // dial.
      link.up = true;
      events_->Connected(connection, ClientAddress(link.activePath));
      return;
    }
    events_->Progress(connection, DialState(state));
  }

  // The first IPv4 address of the VPN's configuration; empty when there is none.
  std::string ClientAddress(const std::string& activePath) {
    // Follows two objects: the active connection names its IPv4 configuration, whose AddressData
    // lists the addresses. Any step that fails gives an empty string, and the link is still
    // reported as connected.
    std::string reason;
    GDBusConnection* bus = Bus(reason);
    if (bus == nullptr) return {};
    std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> held(bus, g_object_unref);
    VariantPtr config = GetProperty(bus, activePath, kActiveInterface, "Ip4Config");
    if (!config || !g_variant_is_of_type(config.get(), G_VARIANT_TYPE_OBJECT_PATH)) return {};
    VariantPtr addresses =
        GetProperty(bus, g_variant_get_string(config.get(), nullptr), kIp4ConfigInterface, "AddressData");
    if (!addresses || !g_variant_is_of_type(addresses.get(), G_VARIANT_TYPE("aa{sv}")) ||
        g_variant_n_children(addresses.get()) == 0) {
      return {};
    }
    VariantPtr first(g_variant_get_child_value(addresses.get(), 0));
    const gchar* address = nullptr;
    if (!g_variant_lookup(first.get(), "address", "&s", &address)) return {};
    // The pointer is borrowed from first; the returned string copies the text before first is
    // released.
    return address;
  }

  // On the loop thread.
  void Deactivate(RasConnectionHandle connection) {
    auto it = links_.find(connection);
    if (it == links_.end()) {
      // Nothing was activated (the dial failed first): the link is already down.
      events_->Ended(connection, 0);
      return;
    }
    Link& link = it->second;
    // Set before the call, so that a disconnection signalled while it is in progress is handled as
    // a requested end.
    link.stopping = true;
    std::string reason;
    GDBusConnection* bus = Bus(reason);
    if (bus == nullptr) return Finish(connection, 0);
    std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> held(bus, g_object_unref);
    ErrorPtr error;
    VariantPtr reply = Call(bus, kNmPath, kNmInterface, "DeactivateConnection",
                            g_variant_new("(o)", link.activePath.c_str()), nullptr, error);
    // If the request fails there may be no signal to wait for, so the link is reported as down at
    // once.
    if (!reply) return Finish(connection, 0);
    // Acceptance only starts the deactivation. Normally a signal leads to Finish, which cancels
    // this timer; otherwise it ends the link after 10 seconds. The link keeps its own reference to
    // the source so that Unsubscribe can destroy it.
    link.deactivationTimer = g_timeout_source_new(kDeactivationWaitMs);
    g_source_set_callback(
        link.deactivationTimer,
        [](gpointer data) -> gboolean {
          auto* context = static_cast<SignalContext*>(data);
          context->driver->Finish(context->connection, 0);
          return G_SOURCE_REMOVE;
        },
        new SignalContext{this, connection}, [](gpointer data) { delete static_cast<SignalContext*>(data); });
    g_source_attach(link.deactivationTimer, context_);
  }

  // The common end of a tracked link, whether by signal, timer or failed deactivation. The entry
  // is erased before the event is sent, so a late signal or timer finds nothing and cannot report
  // the end again.
  void Finish(RasConnectionHandle connection, std::uint32_t error) {
    auto it = links_.find(connection);
    if (it == links_.end()) return;
    Unsubscribe(it->second);
    links_.erase(it);
    events_->Ended(connection, error);
  }

  const std::string busAddress_;
  // Not owned; it has to outlive the loop thread's work.
  ras::LinkEvents* events_ = nullptr;
  GMainContext* context_;
  GMainLoop* loop_;
  // Guards bus_ and notAvailableReason_, which are used from several threads.
  std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;
  std::string notAvailableReason_;
  // Touched on the loop thread only.
  std::map<RasConnectionHandle, Link> links_;
  // Last, so that it starts once the members it uses exist.
  Thread thread_;
};

}  // namespace

std::unique_ptr<IRemoteAccess> MakeNetworkManagerRemoteAccess(const std::string& busAddress) {
  // An address passed by the caller wins over the environment. If neither gives one, the driver
  // gets an empty string and looks up the system bus when it first connects, so creating the
  // service does not need a running bus.
  std::string address = busAddress;
  if (address.empty()) {
    const char* configured = std::getenv("TOV_NM_BUS_ADDRESS");
    if (configured != nullptr) address = configured;
  }
  return ras::MakeService(std::make_unique<NetworkManagerDriver>(address));
}

}  // namespace platform
