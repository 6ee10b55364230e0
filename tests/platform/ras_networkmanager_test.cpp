// The NetworkManager back end against a stand-in for NetworkManager on a
// private bus: the profile it writes, the calls it makes, how it follows the
// VPN's states, and its plain failure where NetworkManager or its L2TP plugin is
// missing.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/ras.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using tovtest::WaitFor;

// Upper limit for each wait; the polls return as soon as their condition holds.
constexpr auto kDeadline = 20s;
constexpr const char* kProfilePath = "/org/freedesktop/NetworkManager/Settings/7";
constexpr const char* kActivePath = "/org/freedesktop/NetworkManager/ActiveConnection/3";
constexpr const char* kIp4ConfigPath = "/org/freedesktop/NetworkManager/IP4Config/5";

// GDBus checks incoming calls against this description and turns away unknown methods and wrong
// argument types itself. OnCall can therefore unpack its parameters without checking them. A
// method or property the back end newly uses must be added here as well as in the handlers.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.NetworkManager">
    <method name="AddAndActivate">
      <arg type="a{sa{sv}}" direction="in"/><arg type="o" direction="in"/><arg type="o" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="DeactivateConnection"><arg type="o" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.NetworkManager.Settings">
    <method name="GetConnectionByUuid"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.NetworkManager.Settings.Connection">
    <method name="Delete"/>
  </interface>
  <interface name="org.freedesktop.NetworkManager.Connection.Active">
    <property name="Ip4Config" type="o" access="read"/>
    <signal name="StateChanged"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="org.freedesktop.NetworkManager.VPN.Connection">
    <property name="VpnState" type="u" access="read"/>
    <signal name="VpnStateChanged"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="org.freedesktop.NetworkManager.IP4Config">
    <property name="AddressData" type="aa{sv}" access="read"/>
  </interface>
</node>)";

// NetworkManager as far as the back end uses it: one profile, one active
// connection, one IPv4 configuration. It records the calls and the settings it
// was given; the test moves the VPN through its states.
class FakeNetworkManager {
 public:
  // The thread is started in the constructor's body, when all members are initialised. GDBus
  // delivers an object's calls to the context that was the thread's default when the object was
  // registered, so the context must be pushed before Register runs; otherwise the loop here would
  // never see the calls.
  FakeNetworkManager() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::atomic<bool> ready{false};
    thread_ = std::thread([&] {
      g_main_context_push_thread_default(context_);
      Register();
      ready = true;
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    // Keeps a test from dialling before the objects and the bus name are in place, which would
    // look like a missing NetworkManager.
    EXPECT_TRUE(WaitFor([&] { return ready.load(); }, kDeadline));
  }
  FakeNetworkManager(const FakeNetworkManager&) = delete;
  FakeNetworkManager& operator=(const FakeNetworkManager&) = delete;
  ~FakeNetworkManager() {
    // The loop has to end and the thread be joined before anything is released, since the handlers
    // use these members from that thread.
    g_main_loop_quit(loop_);
    thread_.join();
    if (bus_ != nullptr) g_object_unref(bus_);
    if (settings_ != nullptr) g_variant_unref(settings_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Returns a copy, so a test can search it while the other thread goes on recording.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Matches the whole entry, argument included: "Delete" alone does not find "Delete " followed by
  // a path.
  bool Called(const std::string& call) {
    auto calls = Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  // The settings dictionary of the last AddAndActivate (a new reference), or null.
  GVariant* Settings() {
    // The reference is taken under the lock because a further AddAndActivate drops the stored one.
    // The caller has to unref what it gets.
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_ != nullptr ? g_variant_ref(settings_) : nullptr;
  }
  // Sets how GetConnectionByUuid answers. AddAndActivate and Delete change the same flag, so the
  // value holds only until one of them is called.
  void SetProfileExists(bool exists) { profileExists_ = exists; }

  // Sets the VPN's state and signals it, as NetworkManager does.
  void MoveTo(guint32 state, guint32 reason = 0) {
    // Stored before the signal goes out, so that a client which reads VpnState on receiving the
    // signal does not get the previous state.
    vpnState_ = state;
    g_dbus_connection_emit_signal(bus_, nullptr, kActivePath, "org.freedesktop.NetworkManager.VPN.Connection",
                                  "VpnStateChanged", g_variant_new("(uu)", state, reason), nullptr);
  }

 private:
  void Register() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // The ASSERT macros return without a value, so they need a function returning void.
    ASSERT_NE(bus_, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    ASSERT_NE(node, nullptr);
    // There is no setter because the description declares its properties as read-only.
    static const GDBusInterfaceVTable vtable = {
        &FakeNetworkManager::OnCall, &FakeNetworkManager::OnGet, nullptr, {}};
    // The active connection appears twice since each interface of an object is registered
    // separately, here both on the same path.
    const std::pair<const char*, const char*> objects[] = {
        {"/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager"},
        {"/org/freedesktop/NetworkManager/Settings", "org.freedesktop.NetworkManager.Settings"},
        {kProfilePath, "org.freedesktop.NetworkManager.Settings.Connection"},
        {kActivePath, "org.freedesktop.NetworkManager.Connection.Active"},
        {kActivePath, "org.freedesktop.NetworkManager.VPN.Connection"},
        {kIp4ConfigPath, "org.freedesktop.NetworkManager.IP4Config"},
    };
    for (const auto& [path, interface] : objects) {
      // Registration reports failure with the id 0.
      ASSERT_NE(
          g_dbus_connection_register_object(bus_, path, g_dbus_node_info_lookup_interface(node, interface),
                                            &vtable, this, nullptr, nullptr),
          0u);
    }
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.NetworkManager", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
  }

  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }

  // Serves the methods of all objects and tells them apart by name alone, which works because no
  // two interfaces in the description share a method name. Each call is recorded before it is
  // answered, so once the back end has its reply, a test finds the call in the list.
  static void OnCall(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNetworkManager*>(data);
    const std::string name = method;
    if (name == "AddAndActivate") {
      {
        // This lock must be released before Record, which takes the same non-recursive mutex.
        // Storing the settings first also means that a test which sees "AddAndActivate" in the
        // list can already fetch them.
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (self->settings_ != nullptr) g_variant_unref(self->settings_);
        // The child comes with a reference of its own, so it outlives the call's parameters.
        self->settings_ = g_variant_get_child_value(parameters, 0);
      }
      self->Record("AddAndActivate");
      self->profileExists_ = true;
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", kProfilePath, kActivePath));
    } else if (name == "DeactivateConnection") {
      const gchar* active = nullptr;
      // The "&" borrows the string from the parameters. Answering gives up the invocation and may
      // free them, so the string is copied into the record first.
      g_variant_get(parameters, "(&o)", &active);
      self->Record(std::string("DeactivateConnection ") + active);
      // The VPN state stays as it is; a test that wants the link to go down has to call MoveTo
      // itself.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "GetConnectionByUuid") {
      const gchar* uuid = nullptr;
      g_variant_get(parameters, "(&s)", &uuid);
      self->Record(std::string("GetConnectionByUuid ") + uuid);
      if (!self->profileExists_) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.NetworkManager.Settings.InvalidConnection",
            "No connection with the UUID was found.");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kProfilePath));
    } else if (name == "Delete") {
      // Delete carries no argument; the object path it is called on names the profile.
      self->Record(std::string("Delete ") + path);
      self->profileExists_ = false;
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                         GError**, gpointer data) {
    auto* self = static_cast<FakeNetworkManager*>(data);
    const std::string name = property;
    // Property reads are recorded too, so that tests can wait for "Get VpnState" as the sign that
    // the back end has begun to follow the connection.
    self->Record("Get " + name);
    if (name == "VpnState") return g_variant_new_uint32(self->vpnState_);
    if (name == "Ip4Config") return g_variant_new_object_path(kIp4ConfigPath);
    GVariantBuilder address;
    g_variant_builder_init(&address, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&address, "{sv}", "address", g_variant_new_string("10.9.8.7"));
    g_variant_builder_add(&address, "{sv}", "prefix", g_variant_new_uint32(32));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("aa{sv}"));
    g_variant_builder_add_value(&list, g_variant_builder_end(&address));
    return g_variant_builder_end(&list);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  // Guards calls_ and settings_, which the bus thread writes and the test thread reads. The two
  // atomics below are used without it.
  std::mutex mutex_;
  std::vector<std::string> calls_;
  GVariant* settings_ = nullptr;
  std::atomic<bool> profileExists_{false};
  std::atomic<guint32> vpnState_{0};
};

// The text of one setting, "" when absent.
std::string SettingText(GVariant* settings, const char* group, const char* key) {
  GVariant* values = g_variant_lookup_value(settings, group, G_VARIANT_TYPE("a{sv}"));
  if (values == nullptr) return "";
  GVariant* value = g_variant_lookup_value(values, key, nullptr);
  // The value looked up holds its own reference, so the group can go first.
  g_variant_unref(values);
  if (value == nullptr) return "";
  // A boolean becomes "true" or "false", so a setting that is explicitly false can be told from an
  // absent one: autoconnect has to be present to pass as "false".
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr)
                     : g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)
                         ? (g_variant_get_boolean(value) ? "true" : "false")
                         : g_variant_print(value, FALSE);
  g_variant_unref(value);
  return text;
}

// One entry of the VPN's "data" or "secrets" map, "" when absent.
std::string VpnMapText(GVariant* settings, const char* map, const char* key) {
  GVariant* vpn = g_variant_lookup_value(settings, "vpn", G_VARIANT_TYPE("a{sv}"));
  if (vpn == nullptr) return "";
  GVariant* values = g_variant_lookup_value(vpn, map, G_VARIANT_TYPE("a{ss}"));
  g_variant_unref(vpn);
  if (values == nullptr) return "";
  const gchar* text = nullptr;
  // The text is borrowed from the map and must be copied before the map is released.
  std::string found = g_variant_lookup(values, key, "&s", &text) ? text : "";
  g_variant_unref(values);
  return found;
}

// Collects the progress reports of a dial for the test to look at later. The function it hands out
// points back to this object, so the recorder must stay alive as long as reports can come. The
// mutex allows them to arrive on another thread than the test's.
class Recorder {
 public:
  DialNotification Function() {
    return [this](const DialProgress& progress) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(progress);
      return true;
    };
  }
  std::vector<DialProgress> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // A report that carries an error does not count as having reached its state.
  bool Saw(RasConnectionState state) {
    for (const auto& progress : Seen()) {
      if (progress.state == state && progress.error == 0) return true;
    }
    return false;
  }
  // The first error reported, or 0 while there is none; tests poll for it to become non-zero.
  std::uint32_t Error() {
    for (const auto& progress : Seen()) {
      if (progress.error != 0) return progress.error;
    }
    return 0;
  }

 private:
  std::mutex mutex_;
  std::vector<DialProgress> seen_;
};

class NetworkManagerRas : public ::testing::Test {
 protected:
  // The L2TP plugin's description where the back end is told to look.
  void InstallPlugin(bool installed) {
    const auto folder = tovtest::SandboxRoot() / "nm-vpn";
    std::filesystem::create_directories(folder);
    // Removed in either case, so an earlier case in the same sandbox cannot leave the plugin
    // installed.
    std::filesystem::remove(folder / "nm-l2tp-service.name");
    if (installed) {
      std::ofstream(folder / "nm-l2tp-service.name")
          << "[VPN Connection]\nname=l2tp\nservice=org.freedesktop.NetworkManager.l2tp\n";
    }
    // Set even when the file is absent, so the back end then looks in a folder without the
    // description.
    setenv("TOV_NM_VPN_PLUGIN_DIRS", folder.c_str(), 1);
  }

  std::unique_ptr<IRemoteAccess> Service(const std::string& address) {
    auto service = MakeNetworkManagerRemoteAccess(address);
    PhoneBookEntry entry;
    entry.serverAddress = "vpn.example.test";
    entry.options = 0x1B18;
    entry.options2 = 0x57;
    EXPECT_EQ(service->SetEntryProperties(kVpnEntryName, entry), RAS_SUCCESS);
    EXPECT_EQ(service->SetPreSharedKey(kVpnEntryName, "the shared key"), RAS_SUCCESS);
    return service;
  }

  // RAS_SUCCESS only means that the dial was started. A missing NetworkManager or a refused login
  // shows later, through the recorder or the connection's status.
  RasConnectionHandle Dial(IRemoteAccess& service, Recorder& recorder) {
    RasConnectionHandle connection = 0;
    EXPECT_EQ(service.Dial({kVpnEntryName, "user", "kobilunt"}, recorder.Function(), &connection),
              RAS_SUCCESS);
    return connection;
  }

  // A handle may stay valid for a while after HangUp, so this polls until the service no longer
  // knows it.
  bool BecomesInvalid(IRemoteAccess& service, RasConnectionHandle connection) {
    return WaitFor(
        [&] {
          ConnectStatus status;
          return service.GetConnectStatus(connection, status) == ERROR_INVALID_HANDLE;
        },
        kDeadline);
  }

  // Building a std::string from a null pointer is undefined, hence the check for an unset
  // variable.
  const std::string busAddress_ =
      std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
};

TEST_F(NetworkManagerRas, ADialAddsAnL2tpIpsecProfileWithTheKeyAsASecretAndFollowsItsStates) {
  if (!tovtest::InPrivateSessionBus()) return;
  InstallPlugin(true);
  FakeNetworkManager manager;
  manager.SetProfileExists(true);  // left by an earlier dial
  auto service = Service(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  Recorder recorder;
  const RasConnectionHandle connection = Dial(*service, recorder);
  // The state is read after the profile was added, so by then the calls checked by index below are
  // all in the list.
  ASSERT_TRUE(WaitFor([&] { return manager.Called("Get VpnState"); }, kDeadline));

  const auto calls = manager.Calls();
  ASSERT_GE(calls.size(), 3u);
  // rfind with position 0 tests for a prefix; the rest of the entry is the UUID, compared with the
  // profile's further down.
  EXPECT_EQ(calls[0].rfind("GetConnectionByUuid ", 0), 0u);
  // The old profile has to go before the new one is added, as both carry the same UUID.
  EXPECT_EQ(calls[1], std::string("Delete ") + kProfilePath);
  EXPECT_EQ(calls[2], "AddAndActivate");
  GVariant* settings = manager.Settings();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(SettingText(settings, "connection", "id"), "Tovrane3");
  EXPECT_EQ(SettingText(settings, "connection", "type"), "vpn");
  // Adding the profile under the UUID that was looked up is what lets a later dial find and
  // replace it.
  EXPECT_EQ(SettingText(settings, "connection", "uuid"),
            calls[0].substr(std::strlen("GetConnectionByUuid ")));
  EXPECT_EQ(SettingText(settings, "connection", "autoconnect"), "false");
  EXPECT_EQ(SettingText(settings, "vpn", "service-type"), "org.freedesktop.NetworkManager.l2tp");
  EXPECT_EQ(VpnMapText(settings, "data", "gateway"), "vpn.example.test");
  EXPECT_EQ(VpnMapText(settings, "data", "user"), "user");
  EXPECT_EQ(VpnMapText(settings, "data", "ipsec-enabled"), "yes");
  EXPECT_EQ(VpnMapText(settings, "data", "ipsec-psk-flags"), "0");
  EXPECT_EQ(VpnMapText(settings, "data", "ipsec-psk"), "");
  EXPECT_EQ(VpnMapText(settings, "secrets", "ipsec-psk"), "the shared key");
  EXPECT_EQ(VpnMapText(settings, "secrets", "password"), "kobilunt");
  EXPECT_EQ(SettingText(settings, "ipv4", "never-default"), "false");
  gchar* printed = g_variant_print(settings, FALSE);
  // Equal first and last positions mean that the key stands only once in all the settings. Two
  // failed searches would be equal as well, but the check of the secrets map above rules that out.
  EXPECT_EQ(std::string(printed).find("the shared key"), std::string(printed).rfind("the shared key"));
  g_free(printed);
  g_variant_unref(settings);

  for (guint32 state : {1u, 3u, 4u}) manager.MoveTo(state);
  ASSERT_TRUE(WaitFor([&] { return recorder.Saw(RasConnectionState::AuthProject); }, kDeadline));
  std::string address;
  EXPECT_EQ(service->GetClientAddress(connection, address), ERROR_NO_CONNECTION);
  manager.MoveTo(5);
  ASSERT_TRUE(WaitFor([&] { return recorder.Saw(RasConnectionState::Connected); }, kDeadline));
  const auto seen = recorder.Seen();
  std::vector<RasConnectionState> states;
  for (const auto& progress : seen) states.push_back(progress.state);
  // Comparing the whole list also catches a state reported twice, skipped or out of order.
  EXPECT_EQ(states, (std::vector<RasConnectionState>{
                        RasConnectionState::OpenPort, RasConnectionState::PortOpened,
                        RasConnectionState::ConnectDevice, RasConnectionState::AuthProject,
                        RasConnectionState::Connected}));
  ASSERT_EQ(service->GetClientAddress(connection, address), RAS_SUCCESS);
  EXPECT_EQ(address, "10.9.8.7");

  ASSERT_EQ(service->HangUp(connection), RAS_SUCCESS);
  ASSERT_TRUE(
      WaitFor([&] { return manager.Called(std::string("DeactivateConnection ") + kActivePath); }, kDeadline));
  manager.MoveTo(7, 2);
  EXPECT_TRUE(BecomesInvalid(*service, connection));
  ASSERT_EQ(service->DeleteEntry(kVpnEntryName), RAS_SUCCESS);
  // Checked without waiting, so the profile must be gone from NetworkManager by the time
  // DeleteEntry returns.
  EXPECT_EQ(manager.Calls().back(), std::string("Delete ") + kProfilePath);
}

TEST_F(NetworkManagerRas, AFailedOrDroppedVpnGivesItsReasonAsACode) {
  if (!tovtest::InPrivateSessionBus()) return;
  InstallPlugin(true);
  FakeNetworkManager manager;
  auto service = Service(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  // Each case moves the VPN through statesBefore and then to endState with a reason. The time-out
  // case, for example, sends 1 and 3, then 6 with reason 6, and expects ERROR_VPN_TIMEOUT.
  const struct {
    const char* name;
    std::vector<guint32> statesBefore;
    guint32 endState;
    guint32 reason;
    std::uint32_t error;
  } cases[] = {
      {"login refused", {1}, 6, 10, ERROR_AUTHENTICATION_FAILURE},
      {"connect time-out", {1, 3}, 6, 6, ERROR_VPN_TIMEOUT},
      {"plugin did not start", {}, 6, 8, ERROR_VPN_NOT_AVAILABLE},
      {"dropped while connected", {1, 5}, 7, 3, ERROR_PORT_DISCONNECTED},
  };
  for (const auto& outcome : cases) {
    SCOPED_TRACE(outcome.name);
    // Puts the state back, or the next dial would read the end state of the case before.
    manager.MoveTo(0);
    // The list keeps growing over the cases and already holds older reads of VpnState. Only
    // entries from this index on can belong to the new dial.
    const size_t callsBefore = manager.Calls().size();
    Recorder recorder;
    const RasConnectionHandle connection = Dial(*service, recorder);
    ASSERT_TRUE(WaitFor(
        [&] {
          const auto calls = manager.Calls();
          return std::find(calls.begin() + callsBefore, calls.end(), "Get VpnState") != calls.end();
        },
        kDeadline));
    // Registered before the VPN is moved, so its end cannot be missed; a manual-reset event also
    // stays set until the wait looks at it.
    auto down = std::make_shared<Event>(Event::Kind::ManualReset);
    ASSERT_EQ(service->NotifyOnDisconnection(connection, down), RAS_SUCCESS);
    for (guint32 state : outcome.statesBefore) manager.MoveTo(state);
    // True only for the dropped link. Its Connected report has to be seen first, so that what
    // follows is the loss of a working link and not a failed dial.
    if (outcome.statesBefore.size() == 2 && outcome.statesBefore[1] == 5) {
      ASSERT_TRUE(WaitFor([&] { return recorder.Saw(RasConnectionState::Connected); }, kDeadline));
    }
    manager.MoveTo(outcome.endState, outcome.reason);
    ASSERT_TRUE(down->Wait(kDeadline));
    ConnectStatus status;
    // The handle outlives the connection: error and state can still be read until HangUp.
    ASSERT_EQ(service->GetConnectStatus(connection, status), RAS_SUCCESS);
    EXPECT_EQ(status.error, outcome.error);
    EXPECT_EQ(status.state, RasConnectionState::Disconnected);
    // Only a dial that fails before connecting is checked for an error in its progress reports.
    // For the dropped link the event and the status carry the news.
    if (outcome.endState == 6) {
      ASSERT_TRUE(WaitFor([&] { return recorder.Error() != 0; }, kDeadline));
      EXPECT_EQ(recorder.Error(), outcome.error);
    }
    // An ended connection still has to be hung up. No further signal is needed here, since the VPN
    // is already down.
    EXPECT_EQ(service->HangUp(connection), RAS_SUCCESS);
    EXPECT_TRUE(BecomesInvalid(*service, connection));
  }
  // Another dial has ended with a different code since the plugin case, yet the text still names
  // the plugin as the cause.
  EXPECT_EQ(service->ErrorText(ERROR_VPN_NOT_AVAILABLE),
            "L2TP/IPsec VPN is not available on this system: NetworkManager could not start its L2TP plugin");
}

// Without NetworkManager, its L2TP plugin or a bus, a dial fails at once with
// a text that says what is missing, and nothing claims a link.
TEST_F(NetworkManagerRas, WhereTheVpnCannotWorkADialFailsAtOnceAndSaysWhy) {
  if (!tovtest::InPrivateSessionBus()) return;
  const std::string prefix = "L2TP/IPsec VPN is not available on this system: ";
  // A socket path inside the sandbox on which no bus listens.
  const std::string noBus = "unix:path=" + (tovtest::SandboxRoot() / "no-bus").string();
  const struct {
    const char* name;
    bool manager;
    bool plugin;
    std::string address;
    std::string reason;
  } cases[] = {
      {"no NetworkManager", false, true, "",
       "NetworkManager is not running (org.freedesktop.NetworkManager is not on the system bus)"},
      {"no L2TP plugin", true, false, "",
       "NetworkManager's L2TP plugin (network-manager-l2tp) is not installed"},
      {"no bus", false, true, noBus, "the system bus cannot be reached ("},
  };
  for (const auto& where : cases) {
    SCOPED_TRACE(where.name);
    InstallPlugin(where.plugin);
    // Made anew for each case that needs it. Being declared before the service, it is destroyed
    // after it, so the back end never outlives its NetworkManager.
    std::optional<FakeNetworkManager> manager;
    if (where.manager) manager.emplace();
    // An empty address in the table stands for the private bus; only the last case names another.
    auto service = Service(where.address.empty() ? busAddress_ : where.address);
    Recorder recorder;
    const RasConnectionHandle connection = Dial(*service, recorder);
    ASSERT_TRUE(WaitFor([&] { return recorder.Error() != 0; }, kDeadline));
    EXPECT_EQ(recorder.Error(), ERROR_VPN_NOT_AVAILABLE);
    EXPECT_FALSE(recorder.Saw(RasConnectionState::Connected));
    // Compares just the beginning, because the reason for the unreachable bus ends at an open
    // parenthesis and the detail after it is not fixed here.
    EXPECT_EQ(service->ErrorText(ERROR_VPN_NOT_AVAILABLE).rfind(prefix + where.reason, 0), 0u)
        << service->ErrorText(ERROR_VPN_NOT_AVAILABLE);
    std::string address;
    EXPECT_EQ(service->GetClientAddress(connection, address), ERROR_NO_CONNECTION);
    // Without the plugin the dial has to stop before it adds a profile, even though NetworkManager
    // itself is there to take it.
    if (manager) {
      EXPECT_FALSE(manager->Called("AddAndActivate"));
    }
    // A dial that failed at once still leaves a handle, which stays the caller's to hang up.
    EXPECT_EQ(service->HangUp(connection), RAS_SUCCESS);
    EXPECT_TRUE(BecomesInvalid(*service, connection));
  }
}

}  // namespace
