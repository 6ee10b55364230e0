#pragma once
// The main window of a run with a display: one GTK window filled by the page's
// web view, with the window procedure that every posted message and window event
// goes through, keeping the message numbers of platform/window_messages.h.
//
// Worker threads reach it only by posting (Post, PostTrayStateUpdate): each post
// is queued with the text it carries and handled on the UI thread in the order
// posted; a post made after the window has closed is refused and its text
// released. Everything else is called on the UI thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/connection_manager.h"
#include "platform/window_messages.h"
#include "ui/html_ui.h"
#include "ui/page_state_notifier.h"
#include "ui/terminal_report.h"
#include "ui/tray.h"
#include "ui/window_placement.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GMainLoop GMainLoop;

namespace platform {
class SingleInstance;
}
class HtmlView;

// Window events, numbered as the window procedure knows them.
inline constexpr unsigned WM_DESTROY = 0x0002;
inline constexpr unsigned WM_SETFOCUS = 0x0007;
inline constexpr unsigned WM_ENDSESSION = 0x0016;
inline constexpr unsigned WM_NOTIFY = 0x004E;
inline constexpr unsigned WM_SYSCOMMAND = 0x0112;
inline constexpr unsigned WM_TIMER = 0x0113;
inline constexpr unsigned WM_DPICHANGED = 0x02E0;
inline constexpr unsigned SC_MINIMIZE = 0xF020;

// Tray events carried in lParam of the tray messages.
inline constexpr unsigned WM_LBUTTONUP = 514;
inline constexpr unsigned WM_LBUTTONDBLCLK = 515;
inline constexpr unsigned WM_RBUTTONUP = 517;
inline constexpr unsigned WM_RBUTTONDBLCLK = 518;
inline constexpr unsigned NIN_BALLOONUSERCLICK = 1029;

// The window's timers.
inline constexpr unsigned kMinimizeTimer = 100;

// Connects to the desktop's display; false when there is none. Called once on
// the UI thread, before any window is made.
bool OpenDesktopDisplay();

class MainWindow : public platform::IMainWindow,
                   public ITrayStateTarget,
                   public ITrayHost,
                   private IPageCommandTarget {
 public:
  // Installs itself as the main window; nothing is shown or created yet.
  MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow() override;

  // May be called from any thread.
  bool Post(platform::WindowMessage message) override;
  void PostTrayStateUpdate(ReminderChange reminder) override;

  // Creates the window hidden at its default size, with the page starting to
  // load; a second copy's requests arrive through the instance's socket. None of
  // the objects is owned; each outlives Run.
  void Create(ConnectionManager& manager, PageStateNotifier& notifier, platform::SingleInstance* instance);

  // The main loop: returns after the window was closed or the session ended
  // (stopped and saved), or after WM_QUIT alone (an upgrade restart). Then the
  // tray icon is gone and later posts are refused.
  void Run();

  // The window procedure: every posted message and window event.
  std::intptr_t WindowProc(unsigned message, std::uintptr_t wParam, std::uintptr_t lParam,
                           const std::wstring& text);

  // ITrayHost.
  bool IsShuttingDown() const override { return shuttingDown_; }
  bool IsWindowForeground() const override;
  void HideWindow() override;
  void SetWindowIcon(TrayIcon icon) override;
  void StartTimer(unsigned id, unsigned periodMs) override;
  void KillTimer(unsigned id) override;
  void PostTrayEvent(unsigned message, unsigned event) override;
  std::wstring LocalizedString(const std::string& key) const override;
  ManagerState ConnectionState() const override;
  void ShowInfoPage() override;

 private:
  struct Queue;
  struct Signals;

  // IPageCommandTarget.
  void StartConnection() override;
  void StopConnection(unsigned reasons) override;
  void ShowHomePage(const std::wstring& defaultUrl) override;
  void SendFeedback(const std::wstring& feedback) override;
  void OpenBrowser(const std::wstring& url) override;

  void HandleDestroy();
  void StopListeningForShowRequests();
  bool HandleNavigation(const std::wstring& url);
  void HandleUIReady();
  void HandleTrayEvent(unsigned message, unsigned event);
  void HandleMinimize();
  void HandleScaleChange(float scale);
  void CallPageScript(unsigned message, const std::wstring& json);
  void TellTerminalTheProxies(const std::wstring& stateJson);
  void ApplyTrayUpdate(ReminderChange reminder);

  void RestoreWindowPlacement();
  void SaveWindowPlacement();
  void RestoreWindow();
  void ApplyMinimumSize();
  void NoteConfigure();
  void Quit();
  void Close();

  // Screen pixels to GTK's own (which it scales by the monitor's factor itself).
  int Logical(int screenPixels) const;
  int Screen(int logicalPixels) const;

  std::shared_ptr<Queue> queue_;
  ConnectionManager* manager_ = nullptr;
  PageStateNotifier* notifier_ = nullptr;
  platform::SingleInstance* instance_ = nullptr;
  std::unique_ptr<PageBridge> bridge_;
  std::unique_ptr<HtmlView> view_;
  std::unique_ptr<Systray> tray_;
  GtkWidget* window_ = nullptr;
  GdkPixbuf* icons_[3] = {};
  GMainLoop* loop_ = nullptr;
  std::map<unsigned, unsigned> timers_;
  unsigned sourceIds_[4] = {};

  float dpiScale_ = 1.0f;
  bool windowShown_ = false;
  bool shuttingDown_ = false;
  bool firstNavigationPending_ = true;
  bool maximized_ = false;
  bool iconified_ = false;
  std::optional<ScreenRect> normalRect_;
  TerminalReport terminal_;
};
