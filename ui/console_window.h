#pragma once
// The main window of a run without a display: it takes the messages that worker
// threads post and handles them on the thread that runs it, writing log lines and
// the states that are news to standard error, and once per pair of ports the
// local proxies with commands that use them. The graphical window replaces it
// when there is a display.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/window_messages.h"
#include "ui/terminal_report.h"

class ConsoleWindow : public platform::IMainWindow {
 public:
  // Installs itself as the main window; removes itself on destruction.
  ConsoleWindow();
  ConsoleWindow(const ConsoleWindow&) = delete;
  ConsoleWindow& operator=(const ConsoleWindow&) = delete;
  ~ConsoleWindow() override;

  // May be called from any thread.
  bool Post(platform::WindowMessage message) override;

  // Handles posted messages on the calling thread until WM_QUIT arrives or
  // shouldStop() holds (checked at least every `poll`); what was posted before
  // then is handled before it returns.
  void Run(const std::function<bool()>& shouldStop, std::chrono::milliseconds poll);

 private:
  void Handle(const platform::WindowMessage& message);

  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<platform::WindowMessage> queue_;
  bool quit_ = false;
  TerminalReport report_;
};
