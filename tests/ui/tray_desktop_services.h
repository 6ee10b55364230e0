#pragma once
// The desktop as the tray's tests need it: a virtual X display, and stand-ins
// for a notification service and a StatusNotifier watcher on the session bus
// that record what the tray sends them and can click back.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace tovtest {

// Xvfb on the first free display number; DISPLAY names it while this lives.
class VirtualDisplay {
 public:
  VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay();

  // Empty when Xvfb did not come up.
  const std::string& Name() const { return name_; }

 private:
  ChildProcess xvfb_;
  std::string name_;
};

// Runs the default main context (the tray's UI thread) until the condition
// holds; false when the deadline passes first.
bool IterateUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Owns org.freedesktop.Notifications and org.kde.StatusNotifierWatcher on a
// connection and thread of their own, so that the tray's blocking calls into
// them are answered while the test's main context is idle. Every method may be
// called from the test's thread.
class FakeDesktopServices {
 public:
  struct Notification {
    std::uint32_t id = 0;
    std::uint32_t replacesId = 0;
    std::string summary, body, icon;
    bool suppressSound = false;
    std::vector<std::string> actions;
  };

  // A host is registered at first when hostRegistered.
  explicit FakeDesktopServices(bool hostRegistered);
  FakeDesktopServices(const FakeDesktopServices&) = delete;
  FakeDesktopServices& operator=(const FakeDesktopServices&) = delete;
  ~FakeDesktopServices();

  // False when the names could not be taken.
  bool Ready() const { return connection_ != nullptr; }
  GDBusConnection* Connection() const { return connection_; }

  std::vector<Notification> Notifications() const;
  std::vector<std::uint32_t> Closed() const;
  // Each item as "<bus name> <object path>".
  std::vector<std::string> RegisteredItems() const;

  // As a click on the notification.
  void InvokeDefaultAction(std::uint32_t id);
  // A tray host coming or going, as the watcher reports it.
  void SetHostRegistered(bool registered);

 private:
  void Run();
  static void MethodCalled(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
                           const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                           gpointer self);
  static GVariant* PropertyRead(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* property, GError**, gpointer self);
  void Notify(GVariant* parameters, GDBusMethodInvocation* invocation);

  mutable std::mutex mutex_;
  std::vector<Notification> notifications_;
  std::vector<std::uint32_t> closed_;
  std::vector<std::string> items_;
  bool hostRegistered_;
  std::uint32_t nextId_ = 1;

  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace tovtest
