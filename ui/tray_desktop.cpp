// The desktop's tray shell: the icon through AppIndicator (a StatusNotifier item,
// which falls back to an XEmbed tray icon by itself), the balloon as a libnotify
// notification, and the answer to "is there a tray at all" from the session bus
// and the X selection of the XEmbed tray.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "encoding/encoding.h"
#include "platform/paths.h"
#include "ui/tray_shell.h"
#include "util/files.h"
#include "util/resources.h"

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kWatcherCallTimeoutMs = 2000;

std::string Utf8(const std::wstring& text) {
  try {
    return WStringToUTF8(text);
  } catch (const std::range_error&) {
    return {};
  }
}

const char* IconName(TrayIcon icon) {
  return icon == TrayIcon::Connected ? "tovrane3-connected" : "tovrane3-disconnected";
}

// Tray hosts are other processes that load the artwork by name from a folder,
// so the embedded PNGs are written out once; empty when they cannot be.
std::filesystem::path WriteIconFiles() {
  const auto temp = platform::PrivateTempDirectory();
  if (!temp) return {};
  const std::filesystem::path folder = *temp / "tray-icons";
  if (!platform::EnsurePrivateDirectory(folder)) return {};
  for (const TrayIcon icon : {TrayIcon::Disconnected, TrayIcon::Connected}) {
    std::string_view bytes;
    const int number = icon == TrayIcon::Connected ? kConnectedIconResource : kDisconnectedIconResource;
    if (!GetResourceBytes(number, bytes)) return {};
    if (ReplaceFile(folder / (std::string(IconName(icon)) + ".png"), bytes, 0600) != ReplaceStage::Done)
      return {};
  }
  return folder;
}

// Whether a StatusNotifier host is registered, followed on the session bus
// without ever waiting for it: the answer is cached and refreshed when the
// watcher comes, goes, or reports a host.
class StatusNotifierHostWatch {
 public:
  StatusNotifierHostWatch()
      : watch_(g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &Appeared,
                                &Vanished, this, nullptr)) {}
  StatusNotifierHostWatch(const StatusNotifierHostWatch&) = delete;
  StatusNotifierHostWatch& operator=(const StatusNotifierHostWatch&) = delete;
  ~StatusNotifierHostWatch() {
    g_bus_unwatch_name(watch_);
    Forget();
  }

  bool HostRegistered() const { return hostRegistered_; }

 private:
  static void Appeared(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer self) {
    auto* watch = static_cast<StatusNotifierHostWatch*>(self);
    watch->Forget();
    watch->connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
    watch->owner_ = owner;
    watch->cancellable_ = g_cancellable_new();
    const char* signals[] = {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"};
    for (int i = 0; i < 2; ++i) {
      watch->subscriptions_[i] =
          g_dbus_connection_signal_subscribe(connection, owner, kWatcherName, signals[i], kWatcherPath,
                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &HostsChanged, self, nullptr);
    }
    watch->Query();
  }

  static void Vanished(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<StatusNotifierHostWatch*>(self)->Forget();
  }

  static void HostsChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant*, gpointer self) {
    static_cast<StatusNotifierHostWatch*>(self)->Query();
  }

  void Query() {
    g_dbus_connection_call(connection_, owner_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kWatcherCallTimeoutMs, cancellable_,
                           &Answered, this);
  }

  static void Answered(GObject* connection, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
    if (reply == nullptr) {
      // A cancelled call may come back after the watch is gone.
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_error_free(error);
      if (!cancelled) static_cast<StatusNotifierHostWatch*>(self)->hostRegistered_ = false;
      return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    static_cast<StatusNotifierHostWatch*>(self)->hostRegistered_ =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }

  void Forget() {
    hostRegistered_ = false;
    if (cancellable_ != nullptr) {
      g_cancellable_cancel(cancellable_);
      g_clear_object(&cancellable_);
    }
    if (connection_ != nullptr) {
      for (guint& subscription : subscriptions_) {
        g_dbus_connection_signal_unsubscribe(connection_, subscription);
        subscription = 0;
      }
      g_clear_object(&connection_);
    }
  }

  guint watch_;
  GDBusConnection* connection_ = nullptr;
  std::string owner_;
  GCancellable* cancellable_ = nullptr;
  guint subscriptions_[2] = {0, 0};
  bool hostRegistered_ = false;
};

// An XEmbed tray is the owner of the _NET_SYSTEM_TRAY_S<screen> selection. The
// question is one round trip to the local X server, asked only when the window
// is about to be hidden, so it is not cached.
bool XEmbedTrayPresent() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
  return XGetSelectionOwner(xdisplay, XInternAtom(xdisplay, selection.c_str(), False)) != None;
}

class DesktopTrayShell : public ITrayShell {
 public:
  DesktopTrayShell() = default;
  DesktopTrayShell(const DesktopTrayShell&) = delete;
  DesktopTrayShell& operator=(const DesktopTrayShell&) = delete;
  ~DesktopTrayShell() override;

  void SetClickSink(ClickSink sink) override { sink_ = std::move(sink); }
  void Show(const TrayRecord& record) override;
  void Remove() override;
  bool IsTrayAvailable() const override { return hostWatch_.HostRegistered() || XEmbedTrayPresent(); }

 private:
  void ShowIcon(const TrayRecord& record);
  void ShowBalloon(const TrayRecord& record);
  void CloseBalloon();
  bool CreateIndicator();
  bool CreateNotification();
  std::string IconPath(TrayIcon icon) const;

  static void ShowChosen(GtkMenuItem*, gpointer self);
  static void BalloonClicked(NotifyNotification*, char*, gpointer self);
  static void BalloonClosed(NotifyNotification*, gpointer self);

  ClickSink sink_;
  StatusNotifierHostWatch hostWatch_;
  std::filesystem::path iconFolder_ = WriteIconFiles();
  unsigned callbackMessage_ = tray::WM_TOV_TRAY_NOTIFY;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* showItem_ = nullptr;
  GtkWidget* statusItem_ = nullptr;
  bool notifyTried_ = false;
  NotifyNotification* notification_ = nullptr;
  bool balloonUp_ = false;
};

DesktopTrayShell::~DesktopTrayShell() {
  Remove();
  if (notification_ != nullptr) {
    // The server may still report on it; nothing may reach this object then.
    notify_notification_clear_actions(notification_);
    g_signal_handlers_disconnect_by_data(notification_, this);
    g_object_unref(notification_);
  }
  if (notifyTried_ && notify_is_initted()) notify_uninit();
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) gtk_widget_destroy(menu_);
  // Only this run's icon needs them, and the next start writes them afresh.
  std::error_code ignored;
  if (!iconFolder_.empty()) std::filesystem::remove_all(iconFolder_, ignored);
}

void DesktopTrayShell::Show(const TrayRecord& record) {
  callbackMessage_ = record.callbackMessage;
  ShowIcon(record);
  record.balloon ? ShowBalloon(record) : CloseBalloon();
}

void DesktopTrayShell::Remove() {
  if (indicator_ != nullptr) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  CloseBalloon();
}

std::string DesktopTrayShell::IconPath(TrayIcon icon) const {
  if (iconFolder_.empty()) return {};
  return (iconFolder_ / (std::string(IconName(icon)) + ".png")).string();
}

// The indicator's menu is GTK, so without a display there is no icon.
bool DesktopTrayShell::CreateIndicator() {
  if (indicator_ != nullptr) return true;
  if (gdk_display_get_default() == nullptr) return false;
  indicator_ = app_indicator_new("tovrane3", IconName(TrayIcon::Disconnected),
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!iconFolder_.empty()) app_indicator_set_icon_theme_path(indicator_, iconFolder_.c_str());
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  showItem_ = gtk_menu_item_new_with_label("");
  g_signal_connect(showItem_, "activate", G_CALLBACK(&ShowChosen), this);
  statusItem_ = gtk_menu_item_new_with_label("");
  gtk_widget_set_sensitive(statusItem_, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), showItem_);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), statusItem_);
  gtk_widget_show(showItem_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // A middle click on the icon does what "show" does.
  app_indicator_set_secondary_activate_target(indicator_, showItem_);
  return true;
}

void DesktopTrayShell::ShowIcon(const TrayRecord& record) {
  if (!CreateIndicator()) return;
  const std::string tip = Utf8(record.tip);
  const std::string status = Utf8(record.status);
  app_indicator_set_title(indicator_, tip.c_str());
  app_indicator_set_icon_full(indicator_, IconName(record.icon), tip.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(showItem_), tip.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(statusItem_), status.c_str());
  gtk_widget_set_visible(statusItem_, !status.empty());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

// libnotify is set up at the first balloon; if that fails there are no balloons.
bool DesktopTrayShell::CreateNotification() {
  if (notification_ != nullptr) return true;
  if (notifyTried_) return false;
  notifyTried_ = true;
  if (!notify_is_initted() && !notify_init("Tovrane 3")) return false;
  notification_ = notify_notification_new("", nullptr, nullptr);
  notify_notification_add_action(notification_, "default", "Show", &BalloonClicked, this, nullptr);
  g_signal_connect(notification_, "closed", G_CALLBACK(&BalloonClosed), this);
  return true;
}

// One notification object serves every balloon: showing it again replaces the
// one on screen, which is how an unchanged reminder comes back.
void DesktopTrayShell::ShowBalloon(const TrayRecord& record) {
  if (!CreateNotification()) return;
  const std::string icon = IconPath(record.icon);
  notify_notification_update(notification_, Utf8(record.balloonTitle).c_str(),
                             Utf8(record.balloonText).c_str(), icon.empty() ? nullptr : icon.c_str());
  notify_notification_set_hint(notification_, "suppress-sound", g_variant_new_boolean(record.noSound));
  GError* error = nullptr;
  balloonUp_ = notify_notification_show(notification_, &error);
  // No notification service: no balloon, as on a desktop without one.
  if (error != nullptr) g_error_free(error);
}

void DesktopTrayShell::CloseBalloon() {
  if (!balloonUp_) return;
  balloonUp_ = false;
  GError* error = nullptr;
  notify_notification_close(notification_, &error);
  if (error != nullptr) g_error_free(error);
}

void DesktopTrayShell::ShowChosen(GtkMenuItem*, gpointer self) {
  auto* shell = static_cast<DesktopTrayShell*>(self);
  if (shell->sink_) shell->sink_(shell->callbackMessage_, tray::WM_LBUTTONUP);
}

void DesktopTrayShell::BalloonClicked(NotifyNotification*, char*, gpointer self) {
  auto* shell = static_cast<DesktopTrayShell*>(self);
  if (shell->sink_) shell->sink_(shell->callbackMessage_, tray::NIN_BALLOONUSERCLICK);
}

void DesktopTrayShell::BalloonClosed(NotifyNotification*, gpointer self) {
  static_cast<DesktopTrayShell*>(self)->balloonUp_ = false;
}

}  // namespace

std::unique_ptr<ITrayShell> CreateDesktopTrayShell() { return std::make_unique<DesktopTrayShell>(); }
