#pragma once
// What the tray asks of the desktop: one icon whose record it replaces as a
// whole, and the balloon that comes with it. The desktop back end shows the icon
// with AppIndicator and the balloon as a libnotify notification; tests use a
// recording shell.
//
// Every method runs on the UI thread; clicks are reported there too, from the
// main loop.

#include <functional>
#include <memory>
#include <string>

#include "ui/tray.h"

// The window's message numbers, in a namespace of their own so that the window's
// own declarations of them never clash with these.
namespace tray {
inline constexpr unsigned WM_TOV_TRAY_NOTIFY = 1128;
inline constexpr unsigned WM_TOV_TRAY_REMINDER_NOTIFY = 1129;
// The tray events that the shell reports.
inline constexpr unsigned WM_LBUTTONUP = 514;
inline constexpr unsigned NIN_BALLOONUSERCLICK = 1029;
}  // namespace tray

// What the icon shows; each replacement re-shows the balloon, if it has one.
struct TrayRecord {
  // The message that a click reports through (WM_TOV_TRAY_NOTIFY or
  // WM_TOV_TRAY_REMINDER_NOTIFY).
  unsigned callbackMessage = tray::WM_TOV_TRAY_NOTIFY;
  TrayIcon icon = TrayIcon::Disconnected;
  // The window title, which names the icon and its "show" entry.
  std::wstring tip;
  // The connection state in words for the icon's menu; empty when the page gave none.
  std::wstring status;
  bool balloon = false;
  std::wstring balloonTitle;
  std::wstring balloonText;
  bool noSound = false;

  bool operator==(const TrayRecord&) const = default;
};

class ITrayShell {
 public:
  // A click: the record's callback message and the event (WM_LBUTTONUP for the
  // icon's "show" entry, NIN_BALLOONUSERCLICK for a balloon).
  using ClickSink = std::function<void(unsigned message, unsigned event)>;

  virtual ~ITrayShell() = default;
  // Called once, before anything is shown.
  virtual void SetClickSink(ClickSink sink) = 0;
  // Puts the record up in place of the previous one (the icon appears on the
  // first call).
  virtual void Show(const TrayRecord& record) = 0;
  // Takes the icon and its balloon away.
  virtual void Remove() = 0;
  // True when a tray host or an XEmbed tray is there to show the icon.
  virtual bool IsTrayAvailable() const = 0;
};

// The desktop's shell. Fails soft: without a session bus, a tray host or a
// notification service it shows nothing and reports no tray.
std::unique_ptr<ITrayShell> CreateDesktopTrayShell();
