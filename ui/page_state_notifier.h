#pragma once
// The state reports of the page and the tray: each change of the connection
// manager's state updates the tray (its icon and balloon, and the connected
// reminder) and becomes the JSON of the page's state function, posted to the
// main window as WM_TOV_SET_STATE.

#include "core/connection_services.h"

// What a state change does to the connected reminder.
enum class ReminderChange { Keep, Arm, Reset };

// Where the tray's share of a state change goes. The tray lives on the UI thread,
// so implementations hand the update over to it. May be called from any thread.
class ITrayStateTarget {
 public:
  virtual ~ITrayStateTarget() = default;
  // Shows the manager's current state in the tray, then applies the reminder change.
  virtual void PostTrayStateUpdate(ReminderChange reminder) = 0;
};

class PageStateNotifier : public IStateNotifier {
 public:
  // Without a tray (the console), only the page is told. The tray target is not
  // owned and outlives every state change.
  explicit PageStateNotifier(ITrayStateTarget* tray = nullptr) : tray_(tray) {}

  // Each may be called from any thread.
  void SetStateStarting(const std::wstring& transportProtocolName) override;
  void SetStateConnected(const std::wstring& transportProtocolName, int socksPort, int httpPort) override;
  void SetStateStopping() override;
  void SetStateStopped() override;

 private:
  void UpdateTray(ReminderChange reminder);

  ITrayStateTarget* const tray_;
};
