// The tray's behaviour against a recording shell and a host whose timers the
// test fires by hand.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/log_lines.h"
#include "tests/ui/tray_fake_host.h"
#include "ui/tray.h"
#include "ui/tray_shell.h"

namespace {

// The tray owns its shell through a unique_ptr, so what the shell records is kept in a Log outside
// it, where the test can still read it.
class RecordingShell : public ITrayShell {
 public:
  struct Log {
    std::vector<TrayRecord> shown;
    int removals = 0;
    bool trayAvailable = true;
    // Filled by SetClickSink; calling it plays a click on the icon or its balloon.
    ClickSink sink;
  };
  // Keeps a reference, so the Log must outlive the shell and the tray that owns it.
  explicit RecordingShell(Log& log) : log_(log) {}
  void SetClickSink(ClickSink sink) override { log_.sink = std::move(sink); }
  void Show(const TrayRecord& record) override { log_.shown.push_back(record); }
  void Remove() override { ++log_.removals; }
  bool IsTrayAvailable() const override { return log_.trayAvailable; }

 private:
  Log& log_;
};

// Drives one tray through its host and shell. The host and the log are declared before the tray
// because the tray is built from them and must be destroyed first.
class TrayTest : public ::testing::Test {
 protected:
  // The timer's expiry as the host's main loop delivers it: a one-shot timeout
  // that is no longer pending.
  void Fire(unsigned id) {
    // A fatal assertion leaves only this helper, so the calling test still runs on after it.
    ASSERT_TRUE(host.timers.count(id)) << "timer " << id << " is not pending";
    // Erased before OnTimer, since the tray may start the same id again in there; erasing
    // afterwards would throw away the new entry, as with the reminder on timer 102.
    host.timers.erase(id);
    tray.OnTimer(id);
  }
  // Timer 100 is started here in the window's place; the hiding itself happens when the tray
  // handles its expiry. The 300 is only recorded, nothing waits for it.
  void Minimize() {
    host.StartTimer(100, 300);
    Fire(100);
  }
  // The state has to be set first, because the tray takes no argument and asks the host for it.
  void ChangeState(ManagerState state) {
    host.state = state;
    tray.UpdateSystrayConnectedState();
  }
  // Needs at least one Show beforehand: back() on an empty vector is undefined, which is why
  // several tests assert the size first.
  const TrayRecord& Last() const { return shell.shown.back(); }

  tovtest::FakeTrayHost host;
  RecordingShell::Log shell;
  Systray tray{host, std::make_unique<RecordingShell>(shell)};
};

// All cases run on the same tray, so each one is also a change from the state before it. The
// host's window is in front by default, so leaving Connected for Stopping shows at once and does
// not wait on timer 101.
TEST_F(TrayTest, EachStateShowsItsIconBalloonAndWindowIcon) {
  struct Case {
    ManagerState state;
    TrayIcon icon;
    std::wstring title, text, word;
  };
  const Case cases[] = {
      {ManagerState::Starting, TrayIcon::Disconnected, L"Connecting", L"Please wait", L"starting"},
      {ManagerState::Connected, TrayIcon::Connected, L"Connected", L"You are connected", L"connected"},
      {ManagerState::Stopping, TrayIcon::Disconnected, L"Disconnecting", L"Closing the tunnel", L"stopping"},
      // An empty body is shown as one space.
      {ManagerState::Stopped, TrayIcon::Disconnected, L"Disconnected", L" ", L"stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    tovtest::LogLines log;
    const size_t before = shell.shown.size();
    ChangeState(c.state);
    // Exactly one more record: a state change must neither be swallowed nor shown twice. It is
    // fatal because Last() would otherwise describe the previous case.
    ASSERT_EQ(shell.shown.size(), before + 1);
    EXPECT_EQ(Last().icon, c.icon);
    EXPECT_TRUE(Last().balloon);
    EXPECT_EQ(Last().balloonTitle, c.title);
    EXPECT_EQ(Last().balloonText, c.text);
    // The status carries the same localized title as the balloon, while the plain word of the case
    // appears only in the log.
    EXPECT_EQ(Last().status, c.title);
    EXPECT_EQ(Last().tip, L"Tovrane 3");
    EXPECT_EQ(Last().callbackMessage, tray::WM_TOV_TRAY_NOTIFY);
    EXPECT_FALSE(Last().noSound);
    EXPECT_EQ(host.windowIcons.back(), c.icon);
    EXPECT_EQ(log.Count(L"DEBUG: UpdateSystrayConnectedStateHelper: systray updated: " + c.word), 1);
  }
  EXPECT_TRUE(tray.IsIconPresent());
}

TEST_F(TrayTest, TheFirstUpdateShowsTheIconAndAnUnchangedStateShowsNothing) {
  EXPECT_FALSE(tray.IsIconPresent());
  ChangeState(ManagerState::Stopped);
  ASSERT_EQ(shell.shown.size(), 1u);
  EXPECT_TRUE(tray.IsIconPresent());
  ChangeState(ManagerState::Stopped);
  EXPECT_EQ(shell.shown.size(), 1u);
  // The window icon is left alone too when the state has not changed.
  EXPECT_EQ(host.windowIcons.size(), 1u);
}

TEST_F(TrayTest, IdenticalUpdatesPutTheIconUpOnce) {
  // Stopping and stopped with the same texts (here: none at all) look the same.
  for (const char* key : {"appbackend#state-stopping-title", "appbackend#state-stopping-body",
                          "appbackend#state-stopped-title", "appbackend#state-stopped-body"}) {
    // With the keys gone the host answers with empty strings, so both states lead to the same
    // disconnected icon and the same lack of text.
    host.strings.erase(key);
  }
  ChangeState(ManagerState::Stopping);
  ChangeState(ManagerState::Stopped);
  EXPECT_EQ(shell.shown.size(), 1u);
  // The state did change, so the window icon is set for both updates even though the second tray
  // record was suppressed as a duplicate.
  EXPECT_EQ(host.windowIcons.size(), 2u);

  // Hiding twice with the same texts balloons once.
  Minimize();
  // Cleared so that the check below proves the second minimize hid the window again, although it
  // showed no new balloon.
  host.hidden = false;
  Minimize();
  EXPECT_TRUE(host.hidden);
  // One record from the first state change and one from the first minimize.
  EXPECT_EQ(shell.shown.size(), 2u);
}

TEST_F(TrayTest, AStateWithoutATitleChangesTheIconWithoutABalloon) {
  // Only the title is removed. The body is still in the table, so the missing title alone is what
  // suppresses the balloon.
  host.strings.erase("appbackend#state-stopping-title");
  ChangeState(ManagerState::Connected);
  ChangeState(ManagerState::Stopping);
  ASSERT_EQ(shell.shown.size(), 2u);
  EXPECT_FALSE(Last().balloon);
  EXPECT_EQ(Last().icon, TrayIcon::Disconnected);
  EXPECT_EQ(Last().status, L"");
}

TEST_F(TrayTest, LongTextsAreCutToWhatTheTrayHolds) {
  host.title = std::wstring(200, L't');
  host.strings["appbackend#state-stopped-title"] = std::wstring(70, L'T');
  host.strings["appbackend#state-stopped-body"] = std::wstring(300, L'b');
  // A second tray is built after the title was changed, since the fixture's tray already existed
  // by then. It writes to the same log, so Last() returns its record.
  Systray longTray(host, std::make_unique<RecordingShell>(shell));
  longTray.UpdateSystrayConnectedState();
  // The limits are 128 characters for the tip, 64 for the balloon title and 256 for its text, so
  // inputs of 200, 70 and 300 are all cut.
  EXPECT_EQ(Last().tip, std::wstring(128, L't'));
  EXPECT_EQ(Last().balloonTitle, std::wstring(64, L'T'));
  EXPECT_EQ(Last().balloonText, std::wstring(256, L'b'));
}

// A tunnel that drops and returns within the delay need not disturb the user, so the old icon
// stays until timer 101 expires.
TEST_F(TrayTest, AChangeAwayFromConnectedWhileTheWindowIsBehindWaitsFiveSeconds) {
  ChangeState(ManagerState::Connected);
  host.foreground = false;
  ChangeState(ManagerState::Stopping);
  ChangeState(ManagerState::Stopped);
  EXPECT_EQ(shell.shown.size(), 1u);
  // Indexing a missing id would insert a period of 0, so this also fails when the timer was never
  // started.
  EXPECT_EQ(host.timers[101], 5000u);
  // The change to Stopped came while the timer was pending and did not start it again, so the wait
  // runs from the first change.
  EXPECT_EQ(host.timerStarts[101], 1);

  Fire(101);
  ASSERT_EQ(shell.shown.size(), 2u);
  // The state is read on expiry, not when the wait began: Stopping is never shown, only the
  // Stopped that followed it.
  EXPECT_EQ(Last().balloonTitle, L"Disconnected");
  EXPECT_EQ(host.windowIcons.back(), TrayIcon::Disconnected);

  // Once the icon shows a state other than connected, changes show at once.
  ChangeState(ManagerState::Starting);
  EXPECT_EQ(shell.shown.size(), 3u);
  EXPECT_EQ(host.timerStarts[101], 1);
}

TEST_F(TrayTest, AChangeAwayFromConnectedWithTheWindowInFrontShowsAtOnce) {
  ChangeState(ManagerState::Connected);
  ChangeState(ManagerState::Stopping);
  EXPECT_EQ(shell.shown.size(), 2u);
  // Uses count because indexing would itself create the entry.
  EXPECT_FALSE(host.timers.count(101));
}

TEST_F(TrayTest, MinimizingHidesTheWindowOnlyWhenTheIconIsUpInATray) {
  // Before the first state update there is no icon to come back through.
  Minimize();
  EXPECT_FALSE(host.hidden);
  EXPECT_TRUE(shell.shown.empty());

  ChangeState(ManagerState::Connected);
  // Nor when the desktop shows no tray.
  shell.trayAvailable = false;
  // The icon is up this time, so the shell's answer about the tray is the only thing that keeps
  // the window visible.
  Minimize();
  EXPECT_FALSE(host.hidden);

  shell.trayAvailable = true;
  tovtest::LogLines log;
  Minimize();
  EXPECT_TRUE(host.hidden);
  // One record for Connected and one for this minimize; the two refused attempts added none.
  ASSERT_EQ(shell.shown.size(), 2u);
  EXPECT_EQ(Last().icon, TrayIcon::Connected);
  EXPECT_EQ(Last().balloonTitle, L"Still here");
  EXPECT_EQ(Last().balloonText, L"Click the icon to come back");
  EXPECT_EQ(log.Count(L"DEBUG: HandleMinimizeHelper: systray updated"), 1);
}

TEST_F(TrayTest, TheReminderComesAfterElevenMinutesThenEverySixSecondsAfterSixHours) {
  ChangeState(ManagerState::Connected);
  tray.ArmReminder();
  // 11 * 60 * 1000 = 660000 ms.
  EXPECT_EQ(host.timers[102], 660000u);

  // Eleven minutes: the second body, silent, not clickable; the pages open.
  Fire(102);
  EXPECT_EQ(Last().balloonTitle, L"Still connected");
  EXPECT_EQ(Last().balloonText, L"Your tunnel has been up for a while");
  EXPECT_TRUE(Last().noSound);
  EXPECT_EQ(Last().callbackMessage, tray::WM_TOV_TRAY_NOTIFY);
  EXPECT_EQ(host.infoPages, 1);
  // The first expiry starts the same timer with the long period: 6 * 60 * 60 * 1000 = 21600000 ms.
  EXPECT_EQ(host.timers[102], 21600000u);

  // Six hours: the clickable reminder, shown again every six seconds.
  for (int i = 0; i < 3; ++i) {
    const size_t before = shell.shown.size();
    Fire(102);
    ASSERT_EQ(shell.shown.size(), before + 1);
    EXPECT_EQ(Last().balloonText, L"Click to see what is new");
    EXPECT_EQ(Last().callbackMessage, tray::WM_TOV_TRAY_REMINDER_NOTIFY);
    // The first pass is the expiry of the six hours, the other two are repeats; each one starts
    // the timer again with 6000 ms.
    EXPECT_EQ(host.timers[102], 6000u);
  }
  // The clickable reminders leave the pages closed; only the eleven-minute one opens them.
  EXPECT_EQ(host.infoPages, 1);

  // A click on it reports through the reminder's message; the window switches
  // the period back to eleven minutes, and the cycle starts again.
  shell.sink(Last().callbackMessage, tray::NIN_BALLOONUSERCLICK);
  // The click only reaches the host as a posted event. The fake does not act on it, so the test
  // makes the window's next call itself.
  EXPECT_EQ(host.events, (std::vector<std::pair<unsigned, unsigned>>{
                             {tray::WM_TOV_TRAY_REMINDER_NOTIFY, tray::NIN_BALLOONUSERCLICK}}));
  tray.SwitchReminderPeriod();
  EXPECT_EQ(host.timers[102], 660000u);
  Fire(102);
  EXPECT_EQ(Last().balloonText, L"Your tunnel has been up for a while");
  EXPECT_EQ(host.infoPages, 2);
}

TEST_F(TrayTest, LeavingConnectedStartsTheNextReminderAtElevenMinutes) {
  ChangeState(ManagerState::Connected);
  tray.ArmReminder();
  Fire(102);
  Fire(102);
  EXPECT_EQ(host.timers[102], 6000u);

  host.state = ManagerState::Stopping;
  tray.ResetReminder();
  // The reset has to kill the pending six-second timer, or reminders would go on after the tunnel
  // is down.
  EXPECT_FALSE(host.timers.count(102));
  host.state = ManagerState::Connected;
  tray.ArmReminder();
  EXPECT_EQ(host.timers[102], 660000u);
  // Arming again while armed changes nothing.
  tray.ArmReminder();
  // The four starts are the first arming, one after each of the two expiries, and the arming after
  // the reset; the last call added none.
  EXPECT_EQ(host.timerStarts[102], 4);
}

TEST_F(TrayTest, NothingIsShownWhileShuttingDown) {
  host.shuttingDown = true;
  // This would be the first update, which otherwise always puts the icon up.
  ChangeState(ManagerState::Connected);
  EXPECT_TRUE(shell.shown.empty());
  EXPECT_FALSE(tray.IsIconPresent());
}

TEST_F(TrayTest, RemovingTakesTheIconAwayOnce) {
  tray.Remove();
  // No icon has been shown yet, so the shell must not be asked to remove one.
  EXPECT_EQ(shell.removals, 0);
  ChangeState(ManagerState::Stopped);
  tray.Remove();
  EXPECT_EQ(shell.removals, 1);
  EXPECT_FALSE(tray.IsIconPresent());
  tray.Remove();
  EXPECT_EQ(shell.removals, 1);
}

}  // namespace
