#pragma once
// The state reports of the page: each change of the connection manager's state
// becomes the JSON of the page's state function, posted to the main window as
// WM_TOV_SET_STATE.

#include "core/connection_services.h"

class PageStateNotifier : public IStateNotifier {
 public:
  // Each may be called from any thread.
  void SetStateStarting(const std::wstring& transportProtocolName) override;
  void SetStateConnected(const std::wstring& transportProtocolName, int socksPort, int httpPort) override;
  void SetStateStopping() override;
  void SetStateStopped() override;
};
