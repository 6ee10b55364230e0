/*
 * Stands in for the window behind ITrayHost with no message loop: what the tray asks for lands in
 * public fields, and tests read those fields or set them to steer the next answer. No timer here
 * expires by itself and no posted event is handed on, so a test has to take the expiry or the
 * click further with its own calls.
 */
#pragma once
// A main window for the tray's tests: it records what the tray asks of it, keeps
// the pending timers for the test to fire, and answers with the page's texts.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ui/tray.h"

namespace tovtest {

class FakeTrayHost : public ITrayHost {
 public:
  bool IsShuttingDown() const override { return shuttingDown; }
  bool IsWindowForeground() const override { return foreground; }
  void HideWindow() override { hidden = true; }
  void SetWindowIcon(TrayIcon icon) override { windowIcons.push_back(icon); }
  // Starting a pending id again overwrites its period, so an id has one entry at most; a restart
  // with the same period shows only in timerStarts.
  void StartTimer(unsigned id, unsigned periodMs) override {
    timers[id] = periodMs;
    ++timerStarts[id];
  }
  // Killing an id that is not pending does nothing, and the start count stays as it was.
  void KillTimer(unsigned id) override { timers.erase(id); }
  void PostTrayEvent(unsigned message, unsigned event) override { events.emplace_back(message, event); }
  // A missing key and a key with empty text give the same empty string, so a test can erase a key
  // to take its text away.
  std::wstring LocalizedString(const std::string& key) const override {
    const auto found = strings.find(key);
    return found == strings.end() ? std::wstring() : found->second;
  }
  ManagerState ConnectionState() const override { return state; }
  void ShowInfoPage() override { ++infoPages; }
  std::wstring WindowTitle() const override { return title; }

  bool shuttingDown = false;
  bool foreground = true;
  // Nothing here sets this back to false; a test that hides twice must clear it in between.
  bool hidden = false;
  std::vector<TrayIcon> windowIcons;
  std::map<unsigned, unsigned> timers;  // pending id -> period
  std::map<unsigned, int> timerStarts;
  std::vector<std::pair<unsigned, unsigned>> events;
  std::map<std::string, std::wstring> strings = {
      {"appbackend#state-connected-title", L"Connected"},
      {"appbackend#state-connected-body", L"You are connected"},
      {"appbackend#state-starting-title", L"Connecting"},
      {"appbackend#state-starting-body", L"Please wait"},
      {"appbackend#state-stopping-title", L"Disconnecting"},
      {"appbackend#state-stopping-body", L"Closing the tunnel"},
      {"appbackend#state-stopped-title", L"Disconnected"},
      {"appbackend#state-stopped-body", L""},
      {"appbackend#minimized-to-systray-title", L"Still here"},
      {"appbackend#minimized-to-systray-body", L"Click the icon to come back"},
      {"appbackend#state-connected-reminder-title", L"Still connected"},
      {"appbackend#state-connected-reminder-body-2", L"Your tunnel has been up for a while"},
      {"appbackend#state-connected-reminder-body", L"Click to see what is new"},
  };
  ManagerState state = ManagerState::Stopped;
  int infoPages = 0;
  std::wstring title = L"Tovrane 3";
};

}  // namespace tovtest
