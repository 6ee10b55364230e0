#pragma once
// The main window as the rest of the client sees it: a queue of numbered
// messages that any thread may post to and that the UI thread handles. The
// numbers are the ones the window procedure dispatches on.

#include <cstdint>
#include <string>

namespace platform {

inline constexpr unsigned WM_QUIT = 0x0012;
inline constexpr unsigned WM_TOV_LOG = 1124;
inline constexpr unsigned WM_TOV_FEEDBACK_SENT = 1125;
inline constexpr unsigned WM_TOV_FEEDBACK_FAILED = 1126;
inline constexpr unsigned WM_TOV_UI_READY = 1127;
inline constexpr unsigned WM_TOV_TRAY_NOTIFY = 1128;
inline constexpr unsigned WM_TOV_TRAY_REMINDER_NOTIFY = 1129;
inline constexpr unsigned WM_TOV_PAGE_COMMAND = 1224;
inline constexpr unsigned WM_TOV_SET_STATE = 1225;
inline constexpr unsigned WM_TOV_ADD_LOG = 1226;
inline constexpr unsigned WM_TOV_ADD_NOTICE = 1227;
inline constexpr unsigned WM_TOV_REFRESH_SETTINGS = 1228;
inline constexpr unsigned WM_TOV_UPDATE_DPI = 1229;

// One posted message. Text that a message carries travels inside it, so the
// receiver owns it and a message that cannot be delivered leaks nothing.
struct WindowMessage {
  unsigned message = 0;
  std::uintptr_t wParam = 0;
  std::uintptr_t lParam = 0;
  std::wstring text;
};

class IMainWindow {
 public:
  virtual ~IMainWindow() = default;
  // Queues the message for the UI thread; false when it cannot be queued.
  // May be called from any thread; must not block on the UI thread.
  virtual bool Post(WindowMessage message) = 0;
};

// Installs the window that PostMainWindowMessage reaches (nullptr removes it).
// Called on the UI thread; waits for posts in progress to finish.
void SetMainWindow(IMainWindow* window);

// Hands the message to the main window; false, and the message dropped, when
// there is none. May be called from any thread.
bool PostMainWindowMessage(WindowMessage message);

}  // namespace platform
