// The tray's desktop back end for real: AppIndicator and libnotify on a private
// session bus and a virtual display, against Debian's notification daemon and
// against stand-ins that record what arrives and click back; and with no bus at
// all, where it must show nothing and wait for nothing.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "tests/support/child_process.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"
#include "tests/ui/tray_desktop_services.h"
#include "tests/ui/tray_fake_host.h"
#include "ui/tray.h"
#include "ui/tray_shell.h"

namespace {

using tovtest::FakeDesktopServices;
using tovtest::IterateUntil;

// GTK on a display of its own; false (with a failure) when that cannot be had.
bool StartGtk(std::optional<tovtest::VirtualDisplay>& display) {
  // The accessibility bus would be one more service started for nothing.
  setenv("NO_AT_BRIDGE", "1", 1);
  // Comes before GTK starts, because the constructor sets the DISPLAY that GTK opens. The caller
  // owns the display and declares it before the tray, so the X server outlives the tray.
  display.emplace();
  if (display->Name().empty()) {
    ADD_FAILURE() << "Xvfb did not start";
    return false;
  }
  // Unlike gtk_init, this reports a display it cannot open instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    ADD_FAILURE() << "GTK cannot open " << display->Name();
    return false;
  }
  return true;
}

// The update call carries no state, so the host's state has to be set first.
void ChangeState(tovtest::FakeTrayHost& host, Systray& tray, ManagerState state) {
  host.state = state;
  tray.UpdateSystrayConnectedState();
}

// A call to the indicator (served by the test's main context, which keeps
// running meanwhile); its reply, or nullptr.
GVariant* CallIndicator(GDBusConnection* connection, const std::string& busName, const std::string& path,
                        const char* interface, const char* method, GVariant* parameters) {
  // Lives on this stack frame while the callback holds a pointer to it. The call times out after 5
  // seconds and the wait below lasts up to 20, so the callback has run before the frame goes.
  struct Call {
    GVariant* reply = nullptr;
    bool answered = false;
  } call;
  // Asynchronous because the indicator answers from the main context of this same thread: a
  // blocking call would stop the very loop that has to serve it.
  g_dbus_connection_call(
      connection, busName.c_str(), path.c_str(), interface, method, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<Call*>(data);
        // A failed call gives nullptr and its error is dropped. A reply belongs to the caller, who
        // must unref it.
        call->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        call->answered = true;
      },
      &call);
  IterateUntil([&] { return call.answered; });
  return call.reply;
}

// The properties of the indicator's StatusNotifier item ("<bus name> <path>").
GVariant* ItemProperties(GDBusConnection* connection, const std::string& item) {
  // Splits at the first space: ":1.7 /item" gives the bus name ":1.7" and the path "/item".
  const std::string busName = item.substr(0, item.find(' '));
  GVariant* reply =
      CallIndicator(connection, busName, item.substr(item.find(' ') + 1), "org.freedesktop.DBus.Properties",
                    "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  if (reply == nullptr) return nullptr;
  // GetAll answers with a tuple whose one member is the dictionary. The child holds a reference of
  // its own, so the reply can be released here, and the caller releases the dictionary.
  GVariant* properties = g_variant_get_child_value(reply, 0);
  g_variant_unref(reply);
  return properties;
}

// The id is what the menu's Event method takes to click the entry; the label is a copy that
// outlives the reply.
struct MenuEntry {
  int id;
  std::string label;
  bool visible;
};

// The entries of the icon's menu as the tray host reads them (com.canonical.dbusmenu).
std::vector<MenuEntry> MenuEntries(GDBusConnection* connection, const std::string& busName,
                                   const std::string& path) {
  std::vector<MenuEntry> entries;
  // Asks for the layout below the root entry, id 0, to its full depth and with no filter on the
  // properties. The reply holds a revision and then the root, which is an id, its properties and
  // its children; that is why child 1 and then child 2 are taken below.
  GVariant* reply = CallIndicator(connection, busName, path, "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (reply == nullptr) return entries;
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // The children are an array of variants, so each entry has to be unboxed before its fields can
    // be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    g_variant_unref(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* properties = g_variant_get_child_value(child, 1);
    // A dbusmenu server may leave out properties that have their default value, and a failed
    // lookup does not touch the variable. So these values stand for absent ones: no label, and
    // visible.
    const gchar* label = "";
    gboolean visible = TRUE;
    g_variant_lookup(properties, "label", "&s", &label);
    g_variant_lookup(properties, "visible", "b", &visible);
    entries.push_back({id, label, visible != FALSE});
    g_variant_unref(properties);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

std::string StringProperty(GVariant* properties, const char* name) {
  const gchar* value = nullptr;
  // A null dictionary, a missing name and a value that is not a string all give an empty string,
  // so the expectation that compares it fails instead of crashing.
  return properties != nullptr && g_variant_lookup(properties, name, "&s", &value) ? value : "";
}

// The steps build on one another: the first notification's id is used again down to the last
// balloon, and the recorded events are cleared between clicks.
TEST(TrayDesktopTest, TheIconReachesTheTrayHostAndClicksOnItsMenuAndBalloonReachTheWindow) {
  if (!tovtest::InPrivateSessionBus()) return;
  std::optional<tovtest::VirtualDisplay> display;
  if (!StartGtk(display)) return;
  // Created before the tray, so that both names are taken when the tray looks for them, and
  // destroyed after it.
  FakeDesktopServices services(true);
  ASSERT_TRUE(services.Ready());
  tovtest::FakeTrayHost host;
  Systray tray(host);

  tovtest::Progress("waiting for the tray host to be seen");
  EXPECT_TRUE(IterateUntil([&] { return tray.IsTrayAvailable(); }));
  ChangeState(host, tray, ManagerState::Connected);
  const auto notifications = services.Notifications();
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].summary, "Connected");
  EXPECT_EQ(notifications[0].body, "You are connected");
  EXPECT_FALSE(notifications[0].suppressSound);
  EXPECT_EQ(std::filesystem::path(notifications[0].icon).filename(), "tovrane3-connected.png");
  EXPECT_TRUE(std::filesystem::exists(notifications[0].icon));
  // A notification service reports a click on the balloon itself as the action "default", so the
  // notification has to offer that one.
  EXPECT_NE(std::find(notifications[0].actions.begin(), notifications[0].actions.end(), "default"),
            notifications[0].actions.end());

  tovtest::Progress("waiting for the indicator to register");
  // Registration needs the test's main context to run, so unlike the notification it has to be
  // waited for.
  ASSERT_TRUE(IterateUntil([&] { return !services.RegisteredItems().empty(); }));
  GVariant* item = ItemProperties(services.Connection(), services.RegisteredItems()[0]);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(StringProperty(item, "IconName"), "tovrane3-connected");
  EXPECT_EQ(StringProperty(item, "Title"), "Tovrane 3");
  EXPECT_EQ(StringProperty(item, "Status"), "Active");
  // The item names its icon without an extension and gives the directory apart; the two together
  // must lead to a real file, or the host would have nothing to draw.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(StringProperty(item, "IconThemePath")) /
                                      "tovrane3-connected.png"));
  const gchar* menuPath = "";
  // The path borrows from item, so it is copied into menu before item is released.
  g_variant_lookup(item, "Menu", "&o", &menuPath);
  const std::string itemBusName =
      services.RegisteredItems()[0].substr(0, services.RegisteredItems()[0].find(' '));
  const std::string menu = menuPath;
  g_variant_unref(item);

  // The menu: "show" under the window's title, then the state, not clickable.
  tovtest::Progress("reading the menu");
  const std::vector<MenuEntry> entries = MenuEntries(services.Connection(), itemBusName, menu);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, "Tovrane 3");
  EXPECT_EQ(entries[1].label, "Connected");
  EXPECT_TRUE(entries[1].visible);
  // The entry is clicked through the id just read from the layout, not a fixed one. The window
  // must get the same message as for a left click on the icon.
  GVariant* clicked =
      CallIndicator(services.Connection(), itemBusName, menu, "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", entries[0].id, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_NE(clicked, nullptr);
  g_variant_unref(clicked);
  EXPECT_TRUE(IterateUntil([&] { return !host.events.empty(); }));
  EXPECT_EQ(host.events,
            (std::vector<std::pair<unsigned, unsigned>>{{tray::WM_TOV_TRAY_NOTIFY, tray::WM_LBUTTONUP}}));
  // Otherwise the next wait would end at once on this old event.
  host.events.clear();

  tovtest::Progress("clicking the balloon");
  services.InvokeDefaultAction(notifications[0].id);
  EXPECT_TRUE(IterateUntil([&] { return !host.events.empty(); }));
  EXPECT_EQ(
      host.events,
      (std::vector<std::pair<unsigned, unsigned>>{{tray::WM_TOV_TRAY_NOTIFY, tray::NIN_BALLOONUSERCLICK}}));

  // The reminders are silent, and the clickable one (after eleven minutes, then
  // six hours) reports through its own message. Each balloon replaces the last.
  tray.ArmReminder();
  // The timer is fired by hand, so the test does not wait for the real intervals.
  tray.OnTimer(102);
  tray.OnTimer(102);
  const auto reminders = services.Notifications();
  // One balloon for Connected and two reminders.
  ASSERT_EQ(reminders.size(), 3u);
  EXPECT_TRUE(reminders[1].suppressSound && reminders[2].suppressSound);
  EXPECT_EQ(reminders[2].body, "Click to see what is new");
  EXPECT_EQ(reminders[2].replacesId, notifications[0].id);
  host.events.clear();
  services.InvokeDefaultAction(reminders[2].id);
  EXPECT_TRUE(IterateUntil([&] { return !host.events.empty(); }));
  EXPECT_EQ(host.events, (std::vector<std::pair<unsigned, unsigned>>{
                             {tray::WM_TOV_TRAY_REMINDER_NOTIFY, tray::NIN_BALLOONUSERCLICK}}));

  // An update without a balloon closes the one on screen.
  ChangeState(host, tray, ManagerState::Stopping);
  ASSERT_EQ(services.Notifications().size(), 4u);
  // Without a title for the stopped state there is no balloon to show: the count stays at four,
  // and the close request carries the id that the chain has kept since the first balloon.
  host.strings.erase("appbackend#state-stopped-title");
  ChangeState(host, tray, ManagerState::Stopped);
  EXPECT_EQ(services.Notifications().size(), 4u);
  EXPECT_EQ(services.Closed(), std::vector<std::uint32_t>{notifications[0].id});

  tovtest::Progress("waiting for the tray host to go");
  services.SetHostRegistered(false);
  // The availability follows the watcher's signal, which arrives through the main context, hence
  // the wait.
  EXPECT_TRUE(IterateUntil([&] { return !tray.IsTrayAvailable(); }));
}

TEST(TrayDesktopTest, ANotificationReachesDebiansNotificationDaemon) {
  if (!tovtest::InPrivateSessionBus()) return;
  std::optional<tovtest::VirtualDisplay> display;
  if (!StartGtk(display)) return;
  const char* daemonPath = "/usr/lib/notification-daemon/notification-daemon";
  ASSERT_TRUE(std::filesystem::exists(daemonPath))
      << "scripts/install-deps test installs notification-daemon";
  tovtest::ChildProcess daemon({daemonPath});
  // Replies carry no interface, so the monitor takes every reply as well.
  tovtest::ChildProcess monitor({"/usr/bin/dbus-monitor", "--session",
                                 "interface='org.freedesktop.Notifications'", "type='method_return'"});
  // The monitor's first lines report its own name on the bus.
  ASSERT_TRUE(monitor.ReadLine().has_value());
  tovtest::Progress("waiting for the daemon's name");
  // The tray is created only once the bus reports an owner for the name, so its notification goes
  // to a daemon that is already there.
  ASSERT_TRUE(tovtest::WaitFor(
      [] {
        return tovtest::RunToCompletion({"/usr/bin/dbus-send", "--session", "--print-reply",
                                         "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus.NameHasOwner",
                                         "string:org.freedesktop.Notifications"})
                   .find("boolean true") != std::string::npos;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100)));

  tovtest::FakeTrayHost host;
  Systray tray(host);
  ChangeState(host, tray, ManagerState::Connected);

  tovtest::Progress("reading the monitor");
  // The monitor prints a header line for a message and then its arguments on lines of their own.
  // These patterns tie the daemon's answer to the Notify call through the serial number.
  const std::regex call(R"(^method call .* serial=(\d+) .*member=Notify$)");
  const std::regex reply(R"(^method return .* reply_serial=(\d+)$)");
  const std::regex number(R"(^\s*uint32 (\d+)$)");
  std::string callSerial;
  bool summary = false, body = false, replying = false;
  std::optional<unsigned long> id;
  // For example, a Notify call with serial=9 sets callSerial to "9", a return with reply_serial=9
  // sets replying, and the "uint32 1" after it gives the id 1. The numbers inside the call itself
  // are passed over, as replying is still false, and a return for another call sets it back to
  // false.
  while (!id) {
    // The 20 seconds apply to a single line, not to the whole loop.
    const auto line = monitor.ReadLine(std::chrono::seconds(20));
    ASSERT_TRUE(line.has_value()) << "the notification and the daemon's answer never crossed the bus";
    std::smatch match;
    if (std::regex_match(*line, match, call)) callSerial = match[1];
    // The texts count only after the Notify call has been seen, so the same words earlier in the
    // output cannot satisfy the test.
    summary = summary || (!callSerial.empty() && line->find("string \"Connected\"") != std::string::npos);
    body = body || (!callSerial.empty() && line->find("string \"You are connected\"") != std::string::npos);
    if (std::regex_match(*line, match, reply)) replying = !callSerial.empty() && match[1] == callSerial;
    if (replying && std::regex_match(*line, match, number)) id = std::stoul(match[1]);
  }
  EXPECT_TRUE(summary && body);
  // The daemon's number for the notification: it was accepted.
  EXPECT_NE(*id, 0u);
}

TEST(TrayDesktopTest, WithoutASessionBusNothingIsShownAndNothingHangs) {
  // The variable is set to an unusable address and not removed, because GDBus would then look for
  // a session bus in other places.
  tovtest::ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  std::optional<tovtest::VirtualDisplay> display;
  if (!StartGtk(display)) return;
  tovtest::FakeTrayHost host;
  Systray tray(host);
  ChangeState(host, tray, ManagerState::Connected);
  tray.ArmReminder();
  tray.OnTimer(102);
  // The timer is started on the host and then fired by hand, so its 300 do not have to pass.
  host.StartTimer(100, 300);
  tray.OnTimer(100);
  // Let the indicator find out that there is no bus, and fall back.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // The condition is nothing but the clock: this keeps the main context running for half a second,
  // and the result does not matter.
  IterateUntil([&] { return std::chrono::steady_clock::now() >= until; });
  EXPECT_FALSE(tray.IsTrayAvailable());
  // With no tray icon to click, a hidden window could not be brought back.
  EXPECT_FALSE(host.hidden);
  EXPECT_TRUE(host.events.empty());
  tray.Remove();
}

TEST(TrayDesktopTest, AnXEmbedTrayCountsAsATray) {
  // Without a bus no StatusNotifier host can be found, so the X selection taken below is the one
  // thing that can turn the answer to true.
  tovtest::ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  std::optional<tovtest::VirtualDisplay> display;
  if (!StartGtk(display)) return;
  tovtest::FakeTrayHost host;
  Systray tray(host);
  EXPECT_FALSE(tray.IsTrayAvailable());
  // The test takes the tray's selection of the display's only screen, as an
  // XEmbed tray would.
  GtkWidget* owner = gtk_invisible_new();
  // A selection is owned by a window, and the widget has none until it is realized.
  gtk_widget_realize(owner);
  ASSERT_TRUE(
      gtk_selection_owner_set(owner, gdk_atom_intern("_NET_SYSTEM_TRAY_S0", FALSE), GDK_CURRENT_TIME));
  // The main context has not run since the selection was taken, so the answer has to come from the
  // display at the time of the call.
  EXPECT_TRUE(tray.IsTrayAvailable());
  gtk_widget_destroy(owner);
}

TEST(TrayDesktopTest, WithoutADisplayOrABusNothingIsShown) {
  tovtest::ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  // The variable is removed and StartGtk is not called, so the tray has to cope with a GTK that
  // the test has not initialized.
  tovtest::ScopedEnvironment noDisplay("DISPLAY", std::nullopt);
  tovtest::FakeTrayHost host;
  Systray tray(host);
  ChangeState(host, tray, ManagerState::Connected);
  host.StartTimer(100, 300);
  tray.OnTimer(100);
  // The same state change and timer as with a display must again leave the window showing.
  EXPECT_FALSE(tray.IsTrayAvailable());
  EXPECT_FALSE(host.hidden);
}

TEST(TrayDesktopTest, TheIconFilesGoWithTheTray) {
  // Neither a bus nor a display is needed here: the icon files are written and removed with the
  // tray object itself.
  tovtest::ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  tovtest::ScopedEnvironment noDisplay("DISPLAY", std::nullopt);
  const std::optional<std::filesystem::path> temp = platform::PrivateTempDirectory();
  ASSERT_TRUE(temp);
  const std::filesystem::path icons = *temp / "tray-icons";
  {
    // The inner scope destroys the tray before the last check, which expects the whole directory
    // to be gone and not just the one icon.
    tovtest::FakeTrayHost host;
    Systray tray(host);
    EXPECT_TRUE(std::filesystem::exists(icons / "tovrane3-connected.png"));
  }
  EXPECT_FALSE(std::filesystem::exists(icons));
}

}  // namespace
