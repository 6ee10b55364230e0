// The tray's behaviour: when the icon changes, which balloon it shows, the
// deferred state update and the connected reminder. The desktop is reached only
// through the shell (ui/tray_shell.h).
#include "ui/tray.h"

#include <optional>

#include "diagnostics/log.h"
#include "ui/tray_shell.h"

namespace {

// Same number as kMinimizeTimer in ui/main_window.h. OnTimer tells the timers apart by these ids
// alone, so they must stay distinct.
constexpr unsigned kMinimizeTimer = 100;
constexpr unsigned kStateUpdateTimer = 101;
constexpr unsigned kReminderTimer = 102;
constexpr unsigned kStateUpdateDelayMs = 5000;
constexpr unsigned kShortReminderPeriodMs = 660000;   // 11 minutes
constexpr unsigned kLongReminderPeriodMs = 21600000;  // 6 hours
constexpr unsigned kReminderRepeatMs = 6000;
constexpr std::size_t kTipLength = 128;
constexpr std::size_t kBalloonTitleLength = 64;
constexpr std::size_t kBalloonTextLength = 256;

struct StateView {
  TrayIcon icon;
  const char* titleKey;
  const char* bodyKey;
  const wchar_t* word;
};

// Only Connected gets the connected icon; the default branch treats every state not named here as
// stopped.
StateView ViewOf(ManagerState state) {
  switch (state) {
    case ManagerState::Connected:
      return {TrayIcon::Connected, "appbackend#state-connected-title", "appbackend#state-connected-body",
              L"connected"};
    case ManagerState::Starting:
      return {TrayIcon::Disconnected, "appbackend#state-starting-title", "appbackend#state-starting-body",
              L"starting"};
    case ManagerState::Stopping:
      return {TrayIcon::Disconnected, "appbackend#state-stopping-title", "appbackend#state-stopping-body",
              L"stopping"};
    default:
      return {TrayIcon::Disconnected, "appbackend#state-stopped-title", "appbackend#state-stopped-body",
              L"stopped"};
  }
}

}  // namespace

// The record outlives each call and is changed in place, so whatever an update doesn't set is
// shown again with its former value.
struct Systray::State {
  State(ITrayHost& host, std::unique_ptr<ITrayShell> shell) : host(host), shell(std::move(shell)) {
    record.tip = host.WindowTitle().substr(0, kTipLength);
  }

  void UpdateSystray(std::optional<TrayIcon> icon, const std::wstring& title, const std::wstring& text,
                     bool noSound, bool reminder);
  void UpdateSystrayConnectedState();
  void UpdateSystrayConnectedStateHelper();
  void HandleMinimizeHelper();
  void OnReminderTimer();
  void ShowConnectedReminder();
  void SwitchReminderPeriod();
  void ArmReminder();
  void DisarmReminder();

  ITrayHost& host;
  std::unique_ptr<ITrayShell> shell;
  TrayRecord record;
  bool iconPresent = false;
  // -1 until a first state has been shown, then the ManagerState as a number.
  int lastShownState = -1;
  std::optional<TrayIcon> lastIcon;
  std::wstring lastTitle;
  std::wstring lastText;
  bool stateUpdatePending = false;
  bool reminderArmed = false;
  // The period selects which reminder is shown, while the elapse is the delay of the next timer
  // start. They part once a reminder has fired: the period can be 21600000 while the elapse is
  // 6000.
  unsigned reminderPeriod = kShortReminderPeriodMs;
  unsigned reminderElapse = kShortReminderPeriodMs;
};

// Hands the record to the shell unless icon, title and text all equal the last ones shown. No icon
// keeps the one in the record, and an empty title shows no balloon.
void Systray::State::UpdateSystray(std::optional<TrayIcon> icon, const std::wstring& title,
                                   const std::wstring& text, bool noSound, bool reminder) {
  if (host.IsShuttingDown()) return;
  record.callbackMessage = reminder ? tray::WM_TOV_TRAY_REMINDER_NOTIFY : tray::WM_TOV_TRAY_NOTIFY;
  record.noSound = noSound;
  // A reminder is shown again even when nothing changed: that is how it repeats.
  if (icon == lastIcon && title == lastTitle && text == lastText && !reminder) return;
  lastIcon = icon;
  lastTitle = title;
  lastText = text;
  record.balloon = !title.empty();
  if (record.balloon) {
    record.balloonTitle = title.substr(0, kBalloonTitleLength);
    record.balloonText = text.empty() ? L" " : text.substr(0, kBalloonTextLength);
  }
  if (icon) record.icon = *icon;
  shell->Show(record);
  iconPresent = true;
}

// Leaving Connected is held back for 5 seconds while the window is in the background, so a brief
// drop stays silent: Connected, Starting, then Connected again after 3 seconds shows nothing,
// because the helper finds the state it showed last. Further changes during the wait don't restart
// the delay.
void Systray::State::UpdateSystrayConnectedState() {
  if (lastShownState == static_cast<int>(ManagerState::Connected) && !host.IsWindowForeground()) {
    if (!stateUpdatePending) {
      host.StartTimer(kStateUpdateTimer, kStateUpdateDelayMs);
      stateUpdatePending = true;
    }
    return;
  }
  UpdateSystrayConnectedStateHelper();
}

void Systray::State::UpdateSystrayConnectedStateHelper() {
  if (host.IsShuttingDown()) return;
  // Read now rather than passed in, so after a delay the latest state is shown and those in
  // between are skipped.
  const ManagerState state = host.ConnectionState();
  if (static_cast<int>(state) == lastShownState) return;
  lastShownState = static_cast<int>(state);
  const StateView view = ViewOf(state);
  const std::wstring title = host.LocalizedString(view.titleKey);
  record.status = title;
  UpdateSystray(view.icon, title, host.LocalizedString(view.bodyKey), false, false);
  PostLogMessage(LogSensitivity::Plain, true, L"%s: systray updated: %s",
                 L"UpdateSystrayConnectedStateHelper", view.word);
  host.SetWindowIcon(view.icon);
}

void Systray::State::HandleMinimizeHelper() {
  // The timer is started with a period, so it is stopped first to keep this to one run.
  host.KillTimer(kMinimizeTimer);
  // Hiding the window with no tray to show the icon would leave no way back to it.
  if (!iconPresent || !shell->IsTrayAvailable()) return;
  host.HideWindow();
  UpdateSystray(std::nullopt, host.LocalizedString("appbackend#minimized-to-systray-title"),
                host.LocalizedString("appbackend#minimized-to-systray-body"), false, false);
  PostLogMessage(LogSensitivity::Plain, true, L"%s: systray updated", L"HandleMinimizeHelper");
}

// Disarming first matters, since ArmReminder does nothing while armed. After the short reminder
// the period switch has already armed the 6-hour timer, so the last call here has no effect and
// 6000 ms applies only from the firing after that. When not connected, nothing is shown and the
// timer tries again in 6 seconds.
void Systray::State::OnReminderTimer() {
  DisarmReminder();
  ShowConnectedReminder();
  reminderElapse = kReminderRepeatMs;
  ArmReminder();
}

void Systray::State::ShowConnectedReminder() {
  if (host.IsShuttingDown() || host.ConnectionState() != ManagerState::Connected) return;
  const std::wstring title = host.LocalizedString("appbackend#state-connected-reminder-title");
  // The first reminder, after 11 minutes, comes once and opens the info page. The one after 6
  // hours passes reminder as true, which gets it past the duplicate check each time it repeats.
  if (reminderPeriod == kShortReminderPeriodMs) {
    UpdateSystray(TrayIcon::Connected, title,
                  host.LocalizedString("appbackend#state-connected-reminder-body-2"), true, false);
    host.ShowInfoPage();
    SwitchReminderPeriod();
    return;
  }
  UpdateSystray(TrayIcon::Connected, title, host.LocalizedString("appbackend#state-connected-reminder-body"),
                true, true);
}

// Starts a full new period at once, dropping any 6-second repeat that was running.
void Systray::State::SwitchReminderPeriod() {
  DisarmReminder();
  reminderPeriod = reminderPeriod == kShortReminderPeriodMs ? kLongReminderPeriodMs : kShortReminderPeriodMs;
  reminderElapse = reminderPeriod;
  ArmReminder();
}

// A running countdown is left alone, so arming again on another connected report doesn't postpone
// the reminder.
void Systray::State::ArmReminder() {
  if (reminderArmed) return;
  host.StartTimer(kReminderTimer, reminderElapse);
  reminderArmed = true;
}

void Systray::State::DisarmReminder() {
  host.KillTimer(kReminderTimer);
  reminderArmed = false;
}

Systray::Systray(ITrayHost& host) : Systray(host, CreateDesktopTrayShell()) {}

Systray::Systray(ITrayHost& host, std::unique_ptr<ITrayShell> shell)
    : state_(std::make_unique<State>(host, std::move(shell))) {
  // The click sink keeps a pointer to the host, and State a reference, so the host must outlive
  // the tray. Clicks are posted to it instead of being handled inside the shell's callback.
  ITrayHost* owner = &host;
  state_->shell->SetClickSink(
      [owner](unsigned message, unsigned event) { owner->PostTrayEvent(message, event); });
}

Systray::~Systray() { Remove(); }

bool Systray::IsTrayAvailable() const { return state_->shell->IsTrayAvailable(); }

bool Systray::IsIconPresent() const { return state_->iconPresent; }

void Systray::UpdateSystrayConnectedState() { state_->UpdateSystrayConnectedState(); }

void Systray::ArmReminder() { state_->ArmReminder(); }

// Leaves the timer stopped; the next ArmReminder begins again with the 11-minute period.
void Systray::ResetReminder() {
  state_->DisarmReminder();
  state_->reminderPeriod = kShortReminderPeriodMs;
  state_->reminderElapse = kShortReminderPeriodMs;
}

void Systray::SwitchReminderPeriod() { state_->SwitchReminderPeriod(); }

void Systray::OnTimer(unsigned id) {
  switch (id) {
    case kMinimizeTimer:
      state_->HandleMinimizeHelper();
      break;
    case kStateUpdateTimer:
      state_->host.KillTimer(kStateUpdateTimer);
      // Cleared so that a later drop from Connected can be deferred again.
      state_->stateUpdatePending = false;
      state_->UpdateSystrayConnectedStateHelper();
      break;
    case kReminderTimer:
      state_->OnReminderTimer();
      break;
    default:
      break;
  }
}

// Does nothing without an icon, so an explicit call followed by the destructor's removes it once.
void Systray::Remove() {
  if (!state_->iconPresent) return;
  state_->shell->Remove();
  state_->iconPresent = false;
}
