#pragma once
// The tray icon: shows the connection state, announces state changes and the
// hiding of the window with desktop notifications, reminds the user while
// connected, and hands clicks back to the main window. Its texts come from the
// page's string table. Without a tray host or a notification service it shows
// nothing and fails nowhere.
//
// Every operation runs on the UI thread; state changes made on other threads
// reach it through the main window.

#include <memory>
#include <string>

#include "core/connection_manager.h"

enum class TrayIcon { Disconnected, Connected };

// The icons' artwork (PNG, 128 x 128), embedded into the program under these
// numbers; the window's own icon can be made from the same bytes.
inline constexpr int kDisconnectedIconResource = 146;
inline constexpr int kConnectedIconResource = 147;

class ITrayShell;

// What the tray needs of the main window. UI thread only.
class ITrayHost {
 public:
  virtual ~ITrayHost() = default;
  virtual bool IsShuttingDown() const = 0;
  // True when the main window has the desktop's focus.
  virtual bool IsWindowForeground() const = 0;
  virtual void HideWindow() = 0;
  // The window's own icon follows the tray's.
  virtual void SetWindowIcon(TrayIcon icon) = 0;
  // One-shot main-loop timeouts by id (100 minimise, 101 state update, 102 reminder);
  // starting a pending id restarts it. On expiry the host calls Systray::OnTimer(id).
  virtual void StartTimer(unsigned id, unsigned periodMs) = 0;
  // Killing an id that is not pending does nothing.
  virtual void KillTimer(unsigned id) = 0;
  // A click on the icon or a notification, as the window procedure's tray message
  // (WM_TOV_TRAY_NOTIFY or WM_TOV_TRAY_REMINDER_NOTIFY) with the event as lParam.
  virtual void PostTrayEvent(unsigned message, unsigned event) = 0;
  // The page's text for the key; empty when the page did not supply it.
  virtual std::wstring LocalizedString(const std::string& key) const = 0;
  virtual ManagerState ConnectionState() const = 0;
  // Opens the information page, whatever the "SkipBrowser" setting says.
  virtual void ShowInfoPage() = 0;
  // The main window's title, which also names the icon.
  virtual std::wstring WindowTitle() const { return L"Tovrane 3"; }
};

class Systray {
 public:
  // Shows the icon and notifications on the desktop (AppIndicator, libnotify).
  explicit Systray(ITrayHost& host);
  // Shows them through the given shell instead (tests record what it is asked).
  Systray(ITrayHost& host, std::unique_ptr<ITrayShell> shell);
  Systray(const Systray&) = delete;
  Systray& operator=(const Systray&) = delete;
  // Removes the icon.
  ~Systray();

  // True when the desktop really shows tray icons, so hiding the window to the
  // tray leaves the user a way back.
  bool IsTrayAvailable() const;
  bool IsIconPresent() const;

  // Shows the connection manager's state, at once or 5 s later when connected
  // and the window is not in front.
  void UpdateSystrayConnectedState();
  // The state reports of the page: "connected" arms the reminder; "stopping"
  // and "stopped" disarm it and reset its period to 11 minutes.
  void ArmReminder();
  void ResetReminder();
  // A click on the clickable reminder while connected: opens the information
  // page (the host does) and switches the reminder period.
  void SwitchReminderPeriod();
  // Expiry of one of the host's timers.
  void OnTimer(unsigned id);
  // Removes the icon at the end of the main loop.
  void Remove();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
