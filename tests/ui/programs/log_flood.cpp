// The main window under a flood of posts from worker threads while it closes:
// the real window and web view with the page, a connection manager with nothing
// to connect over, and threads that log without pause from before the page is
// ready until after the window is gone, and that report states until the window
// has closed (state reports end with the manager, before the window goes).
// Exits 0 when the window closed (the test closes it) and every thread has ended.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/connection_manager.h"
#include "diagnostics/log.h"
#include "threads/stop_signal.h"
#include "ui/main_window.h"
#include "ui/page_state_notifier.h"

namespace {

constexpr int kThreads = 4;

void Join(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

int main() {
  if (!OpenDesktopDisplay()) {
    std::fputs("log_flood: no display\n", stderr);
    return 3;
  }
  std::atomic<bool> stopLogs{false};
  std::atomic<bool> stopStates{false};
  std::vector<std::thread> logs;
  std::vector<std::thread> states;
  {
    MainWindow window;
    PageStateNotifier notifier(&window);
    ConnectionManager manager(ConnectionManagerServices{.stateNotifier = &notifier});
    window.Create(manager, notifier, nullptr);
    for (int t = 0; t < kThreads; ++t) {
      logs.emplace_back([&stopLogs, t] {
        for (int i = 0; !stopLogs; ++i) {
          PostLogMessage(LogSensitivity::Plain, false, L"flood %d line %d", t, i);
          // Fast, but not so fast that the status history outgrows the machine.
          if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
      });
      states.emplace_back([&stopStates, &notifier] {
        while (!stopStates) {
          notifier.SetStateStarting(L"CoreTransport");
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    window.Run();
    // Closed: every post from here on is refused and released.
    manager.Stop(StopReason::Exit);
    stopStates = true;
    Join(states);
  }
  // The window is gone; the log posts go on a little longer and find no window.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stopLogs = true;
  Join(logs);
  std::fputs("log_flood: done\n", stderr);
  return 0;
}
