/*
 * Runs the client's desktop window: a GTK window filled by a web view, with a tray icon beside it.
 * GTK signals, timers, process signals and navigations from the page reach WindowProc directly,
 * while posts from any thread wait in a locked queue that an idle source empties into WindowProc
 * on the UI thread. WindowProc then acts on the connection manager, the tray or the page's script
 * functions. The owner constructs the window, calls Create once, then Run, which blocks until Quit
 * ends the loop and then calls Close. Close cuts off posts, tray and timers, and the widgets
 * themselves last until the destructor.
 */
#include "ui/main_window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <variant>

#include "config/build_values.h"
#include "config/registry_functions.h"
#include "config/settings.h"
#include "diagnostics/log.h"
#include "platform/single_instance.h"
#include "ui/browser.h"
#include "ui/html_view.h"
#include "util/resources.h"
#include "util/string_table.h"

namespace {

constexpr char kWindowTitle[] = "Tovrane 3";
constexpr unsigned kTrayIconId = 1;

// The window's own icon, and the tray's two that it follows.
constexpr int kAppIcon = 0;
constexpr int kDisconnectedIcon = 1;
constexpr int kConnectedIcon = 2;

// The signal sources and the instance watch, removed when the window closes.
constexpr int kSigTerm = 0, kSigInt = 1, kSigHup = 2, kInstanceWatch = 3;

// Decodes a whole image held in memory. The caller owns the returned reference; null means the
// bytes could not be decoded.
GdkPixbuf* LoadIcon(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns its pixbuf, so without this extra reference the unref of the loader below
    // would free the image.
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// The key may be of either kind that GetResourceBytes accepts: a file name, as for the window's
// icon, or one of the tray's icon constants. A missing resource gives null, which the users of
// icons_ test for.
template <typename Key>
GdkPixbuf* LoadIconResource(const Key& resource) {
  std::string_view bytes;
  return GetResourceBytes(resource, bytes) ? LoadIcon(bytes) : nullptr;
}

// The scale factor of the primary monitor (else the first): before the window
// exists the display chooses the monitor.
float InitialScale() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return 1.0f;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  return monitor != nullptr ? static_cast<float>(gdk_monitor_get_scale_factor(monitor)) : 1.0f;
}

// Every monitor's area in screen pixels, the primary one first.
std::vector<ScreenRect> MonitorRects() {
  std::vector<ScreenRect> rects;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return rects;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int factor = gdk_monitor_get_scale_factor(monitor);
    // GDK reports logical units, so both edges are multiplied by the monitor's factor: x 1920 and
    // width 1920 at factor 2 give left 3840 and right 7680. Right and bottom lie just past the
    // last pixel.
    const ScreenRect rect{area.x * factor, area.y * factor, (area.x + area.width) * factor,
                          (area.y + area.height) * factor};
    if (monitor == primary) {
      rects.insert(rects.begin(), rect);
    } else {
      rects.push_back(rect);
    }
  }
  return rects;
}

}  // namespace

// The posts waiting for the UI thread. Shared with the idle source that drains
// it, so that a drain scheduled before the window closed finds it closed.
struct MainWindow::Queue {
  using Item = std::variant<platform::WindowMessage, ReminderChange>;
  // The most posts handled in one turn of the main loop: 150 waiting posts take three turns, of
  // 64, 64 and 22.
  static constexpr size_t kBatch = 64;
  // Log lines beyond this many waiting are not shown (the status history keeps
  // them): workers that log faster than the page can show would otherwise grow
  // the queue without end and hold up the page's own commands behind it.
  static constexpr size_t kMaxWaitingLogLines = 1000;

  // Both kinds of log message count towards the one limit. Reminder changes and all other messages
  // are never refused for the length of the queue.
  static bool IsLogLine(const Item& item) {
    const auto* message = std::get_if<platform::WindowMessage>(&item);
    return message != nullptr &&
           (message->message == platform::WM_TOV_LOG || message->message == platform::WM_TOV_ADD_LOG);
  }

  // Guards items, open, waitingLogLines and drainSource, which posting threads and the UI thread
  // share.
  std::mutex mutex;
  std::deque<Item> items;
  bool open = true;
  // How many of the waiting items are log lines. Add, Drain and Close must each keep it in step
  // with items, or the limit would drift.
  size_t waitingLogLines = 0;
  // The id of the scheduled idle source, or 0 when none is; this is what keeps it to one drain at
  // a time.
  guint drainSource = 0;
  // Read and cleared on the UI thread only.
  MainWindow* window = nullptr;

  // Callable from any thread. False means the item was dropped, because the queue is closed or
  // because it is a log line over the limit. The caller passes the queue's own shared pointer as
  // self, and the idle source keeps a copy of it.
  bool Add(Item item, const std::shared_ptr<Queue>& self) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!open) return false;
    if (IsLogLine(item)) {
      if (waitingLogLines >= kMaxWaitingLogLines) return false;
      ++waitingLogLines;
    }
    items.push_back(std::move(item));
    // An idle source always runs later, never inside the post, even when the UI
    // thread posts to itself. Below the priority of input, drawing and WebKit's
    // own work, so that a flood of posts cannot starve the window.
    if (drainSource == 0) {
      // Scheduled under the lock: the UI thread may enter Drain at once, but it cannot clear
      // drainSource before the new id has been stored here.
      drainSource =
          g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, Drain, new std::shared_ptr<Queue>(self), Release);
    }
    return true;
  }

  // Refuses further posts and releases what is waiting. UI thread.
  void Close() {
    // Declared outside the locked block, so that the dropped items are destroyed after the mutex
    // is released.
    std::deque<Item> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = false;
      dropped.swap(items);
      waitingLogLines = 0;
      // Removing the source also runs Release, which deletes only the source's shared pointer; the
      // window's own pointer still holds the queue.
      if (drainSource != 0) g_source_remove(drainSource);
      drainSource = 0;
    }
    window = nullptr;
  }

  // Handles a bounded batch per turn of the main loop, so that each turn stays short.
  static gboolean Drain(gpointer data) {
    // A copy of its own keeps the queue alive through the batch, even if a handler causes this
    // source to be removed.
    const std::shared_ptr<Queue> queue = *static_cast<std::shared_ptr<Queue>*>(data);
    std::deque<Item> batch;
    bool more = false;
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      while (!queue->items.empty() && batch.size() < kBatch) {
        // The line gives up its place as it leaves the queue, so workers can post new ones while
        // this batch is being handled.
        if (IsLogLine(queue->items.front())) --queue->waitingLogLines;
        batch.push_back(std::move(queue->items.front()));
        queue->items.pop_front();
      }
      more = !queue->items.empty();
      // Cleared under the lock and before the batch is handled. This source is about to be
      // removed, so a post made from now on, even by one of the handlers below, must find 0 and
      // schedule a new one; otherwise it would wait with nothing to drain it.
      if (!more) queue->drainSource = 0;
    }
    for (Item& item : batch) {
      // The window may close while one of these is handled; the rest are released.
      if (queue->window == nullptr) return G_SOURCE_REMOVE;
      if (auto* message = std::get_if<platform::WindowMessage>(&item)) {
        queue->window->WindowProc(message->message, message->wParam, message->lParam, message->text);
      } else {
        queue->window->ApplyTrayUpdate(std::get<ReminderChange>(item));
      }
    }
    return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  static void Release(gpointer data) { delete static_cast<std::shared_ptr<Queue>*>(data); }
};

// The GTK signal handlers, each handing its event to the window procedure.
struct MainWindow::Signals {
  static gboolean Delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<MainWindow*>(self)->WindowProc(WM_DESTROY, 0, 0, {});
    // The widgets stay until the loop has ended.
    return TRUE;
  }
  // GLib delivers the signal from the main loop, not in signal context, so the handler may block
  // while the connection stops. The source stays installed and its id stays valid for Close; a
  // repeated signal returns early in HandleDestroy.
  static gboolean SessionEnd(gpointer self) {
    static_cast<MainWindow*>(self)->WindowProc(WM_ENDSESSION, 1, 0, {});
    return G_SOURCE_CONTINUE;
  }
  static gboolean StateChanged(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // Only the change into the iconified state counts as a minimize. Another state change while
    // the window is already iconified does not report it again.
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0 && self->iconified_) {
      self->WindowProc(WM_SYSCOMMAND, SC_MINIMIZE, 0, {});
    }
    return FALSE;
  }
  static gboolean Configured(GtkWidget*, GdkEventConfigure*, gpointer self) {
    static_cast<MainWindow*>(self)->NoteConfigure();
    return FALSE;
  }
  static gboolean FocusIn(GtkWidget*, GdkEventFocus*, gpointer self) {
    static_cast<MainWindow*>(self)->WindowProc(WM_SETFOCUS, 0, 0, {});
    return FALSE;
  }
  static void ScaleChanged(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    const int factor = gtk_widget_get_scale_factor(self->window_);
    // Sent as a DPI value in the Win32 manner: factor 2 becomes 192, which WindowProc divides by
    // 96 to get 2.0 back.
    self->WindowProc(WM_DPICHANGED, static_cast<std::uintptr_t>(factor * 96), 0, {});
  }
  static gboolean InstanceRequest(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    // Activity on the descriptor is not enough by itself: the window comes forward only when
    // TakeShowRequest reports a request.
    if (self->instance_->TakeShowRequest()) self->RestoreWindow();
    return G_SOURCE_CONTINUE;
  }
  // The data of one timeout, owned by its GLib source and deleted by FreeTimer when that source
  // goes away.
  struct Timer {
    MainWindow* window;
    unsigned id;
  };
  static gboolean TimerExpired(gpointer data) {
    const Timer& timer = *static_cast<Timer*>(data);
    // Forgotten before the handler runs, so that the handler may start the same timer again.
    // Otherwise StartTimer would remove the source being dispatched now, and a later erase would
    // lose the new one's id.
    timer.window->timers_.erase(timer.id);
    timer.window->WindowProc(WM_TIMER, timer.id, 0, {});
    return G_SOURCE_REMOVE;
  }
  static void FreeTimer(gpointer data) { delete static_cast<Timer*>(data); }
};

// Must succeed before a window is created. With no display it returns false instead of ending the
// process, and main then falls back to the console.
bool OpenDesktopDisplay() { return gtk_init_check(nullptr, nullptr); }

// Posts are accepted from here on, but they wait until Run turns the loop, when Create has already
// made what their handlers use.
MainWindow::MainWindow() : queue_(std::make_shared<Queue>()) {
  queue_->window = this;
  platform::SetMainWindow(this);
}

// The view's widget leaves the window before either is destroyed; the view holds a reference of
// its own, so the widget lives until view_ is reset.
MainWindow::~MainWindow() {
  Close();
  if (view_ != nullptr && window_ != nullptr) gtk_container_remove(GTK_CONTAINER(window_), view_->Widget());
  view_.reset();
  if (window_ != nullptr) gtk_widget_destroy(window_);
  for (GdkPixbuf* icon : icons_) {
    if (icon != nullptr) g_object_unref(icon);
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

bool MainWindow::Post(platform::WindowMessage message) { return queue_->Add(std::move(message), queue_); }

// Uses the same queue as the messages, so tray updates keep their order among them. The result can
// be ignored: a reminder change is refused only once the window has closed.
void MainWindow::PostTrayStateUpdate(ReminderChange reminder) { queue_->Add(reminder, queue_); }

// The manager, the notifier and the instance are borrowed and must stay valid while the loop runs.
// The instance may be null, and then no show requests are watched for.
void MainWindow::Create(ConnectionManager& manager, PageStateNotifier& notifier,
                        platform::SingleInstance* instance) {
  manager_ = &manager;
  notifier_ = &notifier;
  instance_ = instance;
  bridge_ = std::make_unique<PageBridge>(static_cast<IPageCommandTarget&>(*this));
  tray_ = std::make_unique<Systray>(*this);
  icons_[kAppIcon] = LoadIconResource(std::string("tovrane3.png"));
  icons_[kDisconnectedIcon] = LoadIconResource(kDisconnectedIconResource);
  icons_[kConnectedIcon] = LoadIconResource(kConnectedIconResource);

  dpiScale_ = InitialScale();
  PostLogMessage(LogSensitivity::Plain, true, L"%s:%d: Initial DPI scaling: %f", L"InitInstance", __LINE__,
                 static_cast<double>(dpiScale_));

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window_), Logical(ScaledLength(kDefaultWindowWidth, dpiScale_)),
                              Logical(ScaledLength(kDefaultWindowHeight, dpiScale_)));
  if (icons_[kAppIcon] != nullptr) gtk_window_set_icon(GTK_WINDOW(window_), icons_[kAppIcon]);
  g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::Delete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(Signals::StateChanged), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(Signals::Configured), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(Signals::FocusIn), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(Signals::ScaleChanged), this);

  // The page fills the window and starts loading now; the window is shown only
  // when the page says it is ready.
  view_ = std::make_unique<HtmlView>(
      [this](const std::string& url) { return WindowProc(WM_NOTIFY, 0, 0, WidenForLog(url)) == 0; });
  gtk_container_add(GTK_CONTAINER(window_), view_->Widget());
  gtk_widget_show(view_->Widget());
  // This has to be the view's first navigation, as HandleNavigation lets the first one through and
  // treats each later one as a command.
  view_->Load(PageUrl(InitialPageData(dpiScale_)));

  sourceIds_[kSigTerm] = g_unix_signal_add(SIGTERM, Signals::SessionEnd, this);
  sourceIds_[kSigInt] = g_unix_signal_add(SIGINT, Signals::SessionEnd, this);
  sourceIds_[kSigHup] = g_unix_signal_add(SIGHUP, Signals::SessionEnd, this);
  if (instance_ != nullptr && instance_->ListenDescriptor() >= 0) {
    sourceIds_[kInstanceWatch] =
        g_unix_fd_add(instance_->ListenDescriptor(), G_IO_IN, Signals::InstanceRequest, this);
  }
}

// After the loop ends, Close runs at once, so that no post, timer or signal source can reach the
// window between here and the destructor.
void MainWindow::Run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop_);
  Close();
}

// Runs on the UI thread. What text holds depends on the message: a URL, a log line, a page command
// or JSON for the page. The result matters only for WM_NOTIFY, where 0 lets the navigation proceed
// and -1 cancels it.
std::intptr_t MainWindow::WindowProc(unsigned message, std::uintptr_t wParam, std::uintptr_t lParam,
                                     const std::wstring& text) {
  switch (message) {
    case WM_DESTROY:
    case WM_ENDSESSION:
      HandleDestroy();
      return 0;
    case WM_SETFOCUS:
      view_->GrabFocus();
      return 0;
    case WM_NOTIFY:
      return HandleNavigation(text) ? 0 : -1;
    case WM_SYSCOMMAND:
      // Win32 reserves the low four bits of this value for the system, so they are masked off
      // before the comparison.
      if ((wParam & ~std::uintptr_t{0xF}) == SC_MINIMIZE) HandleMinimize();
      return 0;
    case WM_DPICHANGED:
      HandleScaleChange(static_cast<float>(wParam) / 96.0f);
      return 0;
    case WM_TIMER:
      tray_->OnTimer(static_cast<unsigned>(wParam));
      return 0;
    case platform::WM_QUIT:
      Quit();
      return 0;
    case platform::WM_TOV_LOG:
      HtmlUI_AddLog(HandleLogWindowMessage(static_cast<unsigned>(wParam), text));
      return 0;
    case platform::WM_TOV_FEEDBACK_SENT:
      PostLogMessage(LogSensitivity::Plain, false, L"Feedback sent. Thank you!");
      return 0;
    case platform::WM_TOV_FEEDBACK_FAILED:
      PostLogMessage(LogSensitivity::Plain, false, L"Failed to send feedback.");
      return 0;
    case platform::WM_TOV_UI_READY:
      HandleUIReady();
      return 0;
    case platform::WM_TOV_TRAY_NOTIFY:
    case platform::WM_TOV_TRAY_REMINDER_NOTIFY:
      HandleTrayEvent(message, static_cast<unsigned>(lParam));
      return 0;
    case platform::WM_TOV_PAGE_COMMAND:
      TracePageBridge("command", NarrowForLog(text));
      bridge_->HtmlUI_BeforeNavigateHandler(text);
      return 0;
    case platform::WM_TOV_SET_STATE:
      // Comes before the page and does not depend on it: the terminal learns the proxies even
      // while the page is not ready and CallPageScript drops the state.
      TellTerminalTheProxies(text);
      CallPageScript(message, text);
      return 0;
    case platform::WM_TOV_ADD_LOG:
    case platform::WM_TOV_ADD_NOTICE:
    case platform::WM_TOV_REFRESH_SETTINGS:
    case platform::WM_TOV_UPDATE_DPI:
      CallPageScript(message, text);
      return 0;
    default:
      return 0;
  }
}

// Someone who started the client from a terminal learns the ports there too,
// where they can be copied into a command.
void MainWindow::TellTerminalTheProxies(const std::wstring& stateJson) {
  const std::string proxies = terminal_.ProxiesToTell(NarrowForLog(stateJson));
  if (proxies.empty()) return;
  std::fputs(proxies.c_str(), stdout);
  // Standard output is buffered in blocks when it is a pipe or a file, so without the flush the
  // ports could appear much later.
  std::fflush(stdout);
}

void MainWindow::HandleDestroy() {
  if (shuttingDown_) return;
  // A copy started while this one stops its connections waits for its place
  // instead of asking a closing window to show itself.
  StopListeningForShowRequests();
  // Blocks until the manager's threads have ended; their last posts still come.
  manager_->Stop(StopReason::Exit);
  // From here on a second close or end-of-session event does nothing.
  shuttingDown_ = true;
  SaveWindowPlacement();
  // The loop ends now, not behind whatever workers queued meanwhile: the page
  // that would show it is closing.
  Quit();
}

// The page sends its commands as navigations. Each one after the first load is cancelled, so the
// page stays in place, and its URL is queued; the command thus runs after WebKit's policy callback
// has returned.
bool MainWindow::HandleNavigation(const std::wstring& url) {
  if (firstNavigationPending_) {
    firstNavigationPending_ = false;
    return true;
  }
  Post({platform::WM_TOV_PAGE_COMMAND, 0, 0, url});
  return false;
}

// The order matters to the user: the window appears first, then the tray and the page are given
// the stopped state, and only then may a connection start. A nonzero SkipAutoConnect ends it
// before that last step.
void MainWindow::HandleUIReady() {
  PostLogMessage(LogSensitivity::Plain, false, L"Client Version: %S", std::string(CLIENT_VERSION));
  RestoreWindowPlacement();
  tray_->UpdateSystrayConnectedState();
  notifier_->SetStateStopped();
  if (ReadRegistryDwordValue("SkipAutoConnect") != 0) return;
  if (manager_->GetState() == ManagerState::Stopped) {
    manager_->Start();
  } else {
    manager_->Stop(StopReason::UserDisconnect);
  }
}

void MainWindow::HandleTrayEvent(unsigned message, unsigned event) {
  // A click on the reminder opens the info page only while connected. In any other state the same
  // click falls through to the switch below and brings the window forward.
  if (message == platform::WM_TOV_TRAY_REMINDER_NOTIFY && event == NIN_BALLOONUSERCLICK &&
      manager_->GetState() == ManagerState::Connected) {
    ShowInfoPage();
    tray_->SwitchReminderPeriod();
    return;
  }
  switch (event) {
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case NIN_BALLOONUSERCLICK:
      RestoreWindow();
      break;
    default:
      break;
  }
}

void MainWindow::HandleMinimize() {
  // Hiding is offered only where a tray gives the user a way back.
  if (!Settings::SystrayMinimize() || !tray_->IsTrayAvailable() || timers_.count(kMinimizeTimer) != 0) return;
  // When the timer expires, WM_TIMER hands it to the tray's OnTimer. A minimize that comes while
  // it is still running is ignored, so the wait is not extended.
  StartTimer(kMinimizeTimer, 300);
}

void MainWindow::HandleScaleChange(float scale) {
  dpiScale_ = scale;
  PostLogMessage(LogSensitivity::Plain, true, L"WM_DPICHANGED: %f", static_cast<double>(scale));
  // Before the first showing there is nothing to adjust: RestoreWindowPlacement applies the
  // minimum with the scale current at that time.
  if (windowShown_) ApplyMinimumSize();
  HtmlUI_UpdateDpiScaling(scale);
}

void MainWindow::CallPageScript(unsigned message, const std::wstring& json) {
  // Messages for a page that is not ready are dropped, not kept for later.
  if (!bridge_->IsUIReady()) return;
  // Callers pass only messages that have a page function, since the optional is used below without
  // a test.
  const std::optional<PageScriptFunction> function = ScriptFunctionForMessage(message);
  view_->CallScript(function->name, NarrowForLog(json), function->notFound);
}

void MainWindow::ApplyTrayUpdate(ReminderChange reminder) {
  if (tray_ == nullptr) return;
  // The icon is refreshed on each update, whatever the reminder value; only Arm and Reset touch
  // the reminder as well.
  tray_->UpdateSystrayConnectedState();
  if (reminder == ReminderChange::Arm) tray_->ArmReminder();
  if (reminder == ReminderChange::Reset) tray_->ResetReminder();
}

void MainWindow::RestoreWindowPlacement() {
  // The stored rectangle is in screen pixels, and MonitorRects supplies the present monitors in
  // the same unit. If nothing usable is stored, the window keeps the default size from Create.
  if (const auto placement = ParseWindowPlacement(Settings::UIWindowPlacement(), dpiScale_)) {
    const ScreenRect rect = PlaceOnMonitors(placement->normal, MonitorRects());
    gtk_window_move(GTK_WINDOW(window_), Logical(rect.left), Logical(rect.top));
    gtk_window_resize(GTK_WINDOW(window_), Logical(rect.Width()), Logical(rect.Height()));
    // Done after the move and resize, so that leaving the maximized state returns to the stored
    // rectangle. A window saved as minimized opens normally.
    if (placement->showCmd == kShowMaximized) gtk_window_maximize(GTK_WINDOW(window_));
  }
  gtk_widget_show(window_);
  windowShown_ = true;
  ApplyMinimumSize();
}

void MainWindow::SaveWindowPlacement() {
  // A window never shown has no placement of its own; the stored one stays.
  if (!windowShown_ || !normalRect_) return;
  WindowPlacement placement;
  // Maximized wins when both flags are set, so a maximized window that was then minimized opens
  // maximized next time.
  placement.showCmd = maximized_ ? kShowMaximized : iconified_ ? kShowMinimized : kShowNormal;
  placement.normal = *normalRect_;
  bool tooLarge = false;
  WriteRegistryStringValue("UIWindowPlacement", WriteWindowPlacement(placement), tooLarge);
}

// Keeps the last rectangle the window had while visible and neither maximized nor iconified.
// SaveWindowPlacement stores this one, so a maximized window still remembers the size it returns
// to.
void MainWindow::NoteConfigure() {
  if (!gtk_widget_get_visible(window_) || maximized_ || iconified_) return;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  // At factor 2, x 100 and width 800 are kept as left 200 and right 1800.
  normalRect_ = ScreenRect{Screen(x), Screen(y), Screen(x + width), Screen(y + height)};
}

// Covers a window that is iconified, hidden to the tray or merely behind others. Before Create
// there is no window and the call does nothing.
void MainWindow::RestoreWindow() {
  if (window_ == nullptr) return;
  if (iconified_) gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::ApplyMinimumSize() {
  GdkGeometry hints{};
  hints.min_width = Logical(ScaledLength(kMinimumWindowWidth, dpiScale_));
  hints.min_height = Logical(ScaledLength(kMinimumWindowHeight, dpiScale_));
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

void MainWindow::Quit() {
  // Before Run has made the loop there is nothing to end, and the request is not remembered.
  if (loop_ != nullptr) g_main_loop_quit(loop_);
}

void MainWindow::Close() {
  // A null window in the queue marks that this has already run: Run calls it first, and the
  // destructor again.
  if (queue_->window == nullptr) return;
  // No post reaches the queue once the window is no longer installed; what is
  // queued is released unhandled.
  platform::SetMainWindow(nullptr);
  queue_->Close();
  if (tray_ != nullptr && tray_->IsIconPresent()) tray_->Remove();
  tray_.reset();
  // Removing a source also frees its Timer through FreeTimer.
  for (auto& [id, source] : timers_) g_source_remove(source);
  timers_.clear();
  for (unsigned& source : sourceIds_) {
    if (source != 0) g_source_remove(source);
    // Zeroed so that no id is removed twice; the instance watch may already be 0 from
    // StopListeningForShowRequests.
    source = 0;
  }
}

void MainWindow::StopListeningForShowRequests() {
  // The watch goes before the instance stops listening, so that the loop does not keep polling a
  // descriptor no longer in use.
  if (sourceIds_[kInstanceWatch] != 0) g_source_remove(sourceIds_[kInstanceWatch]);
  sourceIds_[kInstanceWatch] = 0;
  if (instance_ != nullptr) instance_->StopListening();
}

// Converts screen pixels to GTK's logical units, rounding up so that a length never comes out too
// small: 801 at factor 2 gives 401. Until the window exists, dpiScale_ stands in for its factor.
int MainWindow::Logical(int screenPixels) const {
  const int factor = window_ != nullptr ? gtk_widget_get_scale_factor(window_) : static_cast<int>(dpiScale_);
  return static_cast<int>(std::ceil(static_cast<double>(screenPixels) / std::max(factor, 1)));
}

// The reverse of Logical, except for what rounding added: 801 becomes 401 and then 802. Needs an
// existing window.
int MainWindow::Screen(int logicalPixels) const {
  return logicalPixels * std::max(gtk_widget_get_scale_factor(window_), 1);
}

bool MainWindow::IsWindowForeground() const { return gtk_window_is_active(GTK_WINDOW(window_)); }

void MainWindow::HideWindow() { gtk_widget_hide(window_); }

void MainWindow::SetWindowIcon(TrayIcon icon) {
  GdkPixbuf* pixbuf = icons_[icon == TrayIcon::Connected ? kConnectedIcon : kDisconnectedIcon];
  // If the icon could not be loaded, the window keeps the one it has.
  if (pixbuf != nullptr) gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
}

// Fires once, despite the parameter's name, because TimerExpired removes its source. Starting an
// id that is still pending replaces it and begins the wait anew.
void MainWindow::StartTimer(unsigned id, unsigned periodMs) {
  KillTimer(id);
  timers_[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, periodMs, Signals::TimerExpired,
                                   new Signals::Timer{this, id}, Signals::FreeTimer);
}

void MainWindow::KillTimer(unsigned id) {
  const auto timer = timers_.find(id);
  // An id that never started or has already expired is ignored.
  if (timer == timers_.end()) return;
  g_source_remove(timer->second);
  timers_.erase(timer);
}

// Queued, so the tray's callback returns before the event is handled. The event travels in lParam,
// from which WindowProc passes it to HandleTrayEvent.
void MainWindow::PostTrayEvent(unsigned message, unsigned event) { Post({message, kTrayIconId, event, {}}); }

std::wstring MainWindow::LocalizedString(const std::string& key) const {
  std::wstring text;
  GetLocalizedString(key, text);
  return text;
}

ManagerState MainWindow::ConnectionState() const { return manager_->GetState(); }

void MainWindow::ShowInfoPage() { manager_->ShowHomePage(std::wstring(INFO_PAGE_URL_W), false); }

void MainWindow::StartConnection() { manager_->Start(); }

void MainWindow::StopConnection(unsigned reasons) { manager_->Stop(reasons); }

void MainWindow::ShowHomePage(const std::wstring& defaultUrl) { manager_->ShowHomePage(defaultUrl, false); }

void MainWindow::SendFeedback(const std::wstring& feedback) { manager_->SendFeedback(feedback); }

// The leading colons select the free function; without them the name would find this member, which
// would call itself.
void MainWindow::OpenBrowser(const std::wstring& url) { ::OpenBrowser({url}); }
