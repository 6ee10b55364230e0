/*
 * Starts a virtual X server and plays two desktop services on the session bus for the tray's
 * tests. The services' thread runs its own main context, where GDBus hands incoming calls to
 * MethodCalled and PropertyRead; these share the recorded lists with the test's thread under
 * mutex_. Signals go the other way, emitted straight from the test's thread. The constructor
 * returns after Run has finished, and the destructor ends the loop and joins the thread before it
 * releases what the handlers use.
 */
#include "tests/ui/tray_desktop_services.h"

#include <cstdlib>
#include <future>

#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace tovtest {
namespace {

// Run takes these interfaces by position: the first goes to the notifications path, the second to
// the watcher path. GDBus checks the arguments of a call against the signatures here before
// MethodCalled runs, so the format strings there must change together with them.
constexpr const char* kInterfaces = R"XML(
<node>
  <interface name='org.freedesktop.Notifications'>
    <method name='Notify'>
      <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>
    </method>
    <method name='CloseNotification'><arg type='u' direction='in'/></method>
    <method name='GetCapabilities'><arg type='as' direction='out'/></method>
    <method name='GetServerInformation'>
      <arg type='s' direction='out'/><arg type='s' direction='out'/>
      <arg type='s' direction='out'/><arg type='s' direction='out'/>
    </method>
    <signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>
    <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>
  </interface>
  <interface name='org.kde.StatusNotifierWatcher'>
    <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
    <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>
    <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
    <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
    <property name='ProtocolVersion' type='i' access='read'/>
    <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
    <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>
    <signal name='StatusNotifierHostRegistered'/>
    <signal name='StatusNotifierHostUnregistered'/>
  </interface>
</node>)XML";

constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Succeeds only as primary owner. When another connection already holds the name, the result
// differs from 1 and Ready() ends up false.
bool OwnName(GDBusConnection* connection, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1;  // primary owner
}

}  // namespace

// With -displayfd 1, Xvfb picks a free display and writes its number to standard output once it
// accepts connections. Its messages go to a log file of their own, so the line read below is the
// number.
VirtualDisplay::VirtualDisplay()
    : xvfb_(
          {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"},
          ChildOptions{.outputFile = {}, .errorFile = SandboxRoot() / "xvfb.log", .errorWithOutput = false}) {
  const auto number = xvfb_.ReadLine(std::chrono::seconds(20));
  // No line within 20 seconds, or an empty one, leaves name_ empty and DISPLAY untouched.
  // Otherwise "99" becomes ":99".
  if (!number || number->empty()) return;
  name_ = ":" + *number;
  setenv("DISPLAY", name_.c_str(), 1);
}

VirtualDisplay::~VirtualDisplay() { unsetenv("DISPLAY"); }

bool IterateUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  return WaitFor(
      [&] {
        // Dispatches what is ready, without blocking, before the condition is looked at, so that
        // the condition sees the effects of events that have already arrived.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return condition();
      },
      deadline);
}

FakeDesktopServices::FakeDesktopServices(bool hostRegistered) : hostRegistered_(hostRegistered) {
  // Waiting for this promise means connection_ has its final value before the constructor returns,
  // so Ready() and the methods that emit signals read it without the lock.
  std::promise<void> started;
  thread_ = std::thread([this, &started] {
    // Must come before Run: GDBus delivers calls for an object to the context that was the
    // thread's default when the object was registered. Otherwise they would go to the default main
    // context, which does not run while the tray blocks in a call.
    g_main_context_push_thread_default(context_);
    Run();
    // Reached as well when Run gave up early; the loop then runs with nothing to serve until the
    // destructor quits it.
    started.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  started.get_future().wait();
}

FakeDesktopServices::~FakeDesktopServices() {
  // The quit is queued on context_ and runs inside the loop. Called directly from here, it would
  // be lost if the thread had not yet entered g_main_loop_run, and the join would wait forever.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  // The thread has ended, so no handler can still be using the connection. It is null when Run
  // failed.
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// On the services' thread: a connection of their own, the objects, the names.
void FakeDesktopServices::Run() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return;
  // A connection of its own, because g_bus_get would hand out the one shared by the whole process.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (connection == nullptr) return;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
  static const GDBusInterfaceVTable vtable = {&MethodCalled, &PropertyRead, nullptr, {}};
  // The objects are registered before the names are requested, so whoever sees a name appear finds
  // its object there.
  g_dbus_connection_register_object(connection, kNotificationsPath, node->interfaces[0], &vtable, this,
                                    nullptr, nullptr);
  g_dbus_connection_register_object(connection, kWatcherPath, node->interfaces[1], &vtable, this, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(node);
  if (!OwnName(connection, "org.freedesktop.Notifications") ||
      !OwnName(connection, "org.kde.StatusNotifierWatcher")) {
    g_object_unref(connection);
    return;
  }
  // Set last: a connection_ that is not null means that both names are owned.
  connection_ = connection;
}

// Chooses by method name alone, which works because the two interfaces have no method name in
// common. A branch must answer its invocation exactly once, or the caller waits until its timeout.
void FakeDesktopServices::MethodCalled(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                       const gchar* method, GVariant* parameters,
                                       GDBusMethodInvocation* invocation, gpointer self) {
  auto* services = static_cast<FakeDesktopServices*>(self);
  const std::string name = method;
  if (name == "Notify") {
    services->Notify(parameters, invocation);
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    {
      std::lock_guard lock(services->mutex_);
      services->closed_.push_back(id);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Follows the reply and names no destination, so it is broadcast. The id is not checked
    // against the recorded notifications.
    g_dbus_connection_emit_signal(services->connection_, nullptr, kNotificationsPath,
                                  "org.freedesktop.Notifications", "NotificationClosed",
                                  g_variant_new("(uu)", id, 3u), nullptr);
  } else if (name == "GetCapabilities") {
    const gchar* capabilities[] = {"actions", "body", "sound", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
  } else if (name == "RegisterStatusNotifierItem") {
    const gchar* item = nullptr;
    g_variant_get(parameters, "(&s)", &item);
    {
      std::lock_guard lock(services->mutex_);
      // The sender is the caller's unique bus name: ":1.7" registering "/item" is kept as ":1.7
      // /item". The item string borrows from the parameters and is copied here.
      services->items_.push_back(std::string(sender) + " " + item);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    // What is left is RegisterStatusNotifierHost, answered without a record; hostRegistered_
    // changes through SetHostRegistered instead.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

void FakeDesktopServices::Notify(GVariant* parameters, GDBusMethodInvocation* invocation) {
  const gchar *appName, *icon, *summary, *body;
  const gchar** actions = nullptr;
  GVariant* hints = nullptr;
  guint32 replacesId = 0;
  gint32 timeout = 0;
  // The strings borrow from the parameters. For the actions only the array is allocated, hence
  // g_free and not g_strfreev, and the hints come as a reference to release.
  g_variant_get(parameters, "(&su&s&s&s^a&s@a{sv}i)", &appName, &replacesId, &icon, &summary, &body, &actions,
                &hints, &timeout);
  Notification notification;
  notification.replacesId = replacesId;
  notification.summary = summary;
  notification.body = body;
  notification.icon = icon;
  gboolean suppress = FALSE;
  // A missing hint leaves the value FALSE, so the sound counts as wanted.
  g_variant_lookup(hints, "suppress-sound", "b", &suppress);
  notification.suppressSound = suppress;
  for (const gchar** action = actions; action != nullptr && *action != nullptr; ++action) {
    notification.actions.emplace_back(*action);
  }
  g_free(actions);
  g_variant_unref(hints);
  {
    std::lock_guard lock(mutex_);
    // A replacement keeps the number it replaces; otherwise the next one is taken, from 1 up.
    // Notify with 0 gets 1, and a later Notify replacing 1 gets 1 again but is still appended, so
    // the list is a history and not what is on screen.
    notification.id = replacesId != 0 ? replacesId : nextId_++;
    notifications_.push_back(notification);
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", notification.id));
}

GVariant* FakeDesktopServices::PropertyRead(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                            const gchar* property, GError**, gpointer self) {
  auto* services = static_cast<FakeDesktopServices*>(self);
  std::lock_guard lock(services->mutex_);
  const std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(services->hostRegistered_);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  // The remaining property is the list of items. The builder has a definite type, so an empty list
  // is still a valid "as".
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const std::string& item : services->items_) g_variant_builder_add(&items, "s", item.c_str());
  return g_variant_builder_end(&items);
}

std::vector<FakeDesktopServices::Notification> FakeDesktopServices::Notifications() const {
  // The copy is made under the lock, so the caller can go through it while the services' thread
  // records more.
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<std::uint32_t> FakeDesktopServices::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::vector<std::string> FakeDesktopServices::RegisteredItems() const {
  std::lock_guard lock(mutex_);
  return items_;
}

// Needs Ready(), as connection_ is used unchecked. The id is passed on as given, whether or not a
// notification has it.
void FakeDesktopServices::InvokeDefaultAction(std::uint32_t id) {
  g_dbus_connection_emit_signal(connection_, nullptr, kNotificationsPath, "org.freedesktop.Notifications",
                                "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
}

void FakeDesktopServices::SetHostRegistered(bool registered) {
  {
    // The flag changes before the signal goes out, so a client that reads the property on
    // receiving the signal gets the new value.
    std::lock_guard lock(mutex_);
    hostRegistered_ = registered;
  }
  g_dbus_connection_emit_signal(
      connection_, nullptr, kWatcherPath, "org.kde.StatusNotifierWatcher",
      registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr, nullptr);
}

}  // namespace tovtest
