#include "ui/console_window.h"

#include <cstdio>
#include <string>

#include "diagnostics/log.h"

ConsoleWindow::ConsoleWindow() { platform::SetMainWindow(this); }

ConsoleWindow::~ConsoleWindow() { platform::SetMainWindow(nullptr); }

bool ConsoleWindow::Post(platform::WindowMessage message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(message));
  }
  posted_.notify_one();
  return true;
}

void ConsoleWindow::Run(const std::function<bool()>& shouldStop, std::chrono::milliseconds poll) {
  for (;;) {
    // The stop test comes before the batch is taken, so whatever was posted before
    // the stop is still handled.
    const bool stopping = quit_ || shouldStop();
    std::deque<platform::WindowMessage> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!stopping) posted_.wait_for(lock, poll, [this] { return !queue_.empty(); });
      batch.swap(queue_);
    }
    for (const platform::WindowMessage& message : batch) Handle(message);
    if (stopping) return;
  }
}

void ConsoleWindow::Handle(const platform::WindowMessage& message) {
  switch (message.message) {
    case platform::WM_QUIT:
      quit_ = true;
      break;
    case platform::WM_TOV_LOG:
      // Without a page the JSON form goes nowhere; the line reaches standard error.
      HandleLogWindowMessage(static_cast<unsigned>(message.wParam), message.text);
      break;
    case platform::WM_TOV_SET_STATE: {
      // Without a page the state report is shown as it is, when it is news.
      const std::string state = NarrowForLog(message.text);
      if (report_.IsNewState(state)) std::fprintf(stderr, "state: %s", state.c_str());
      std::fputs(report_.ProxiesToTell(state).c_str(), stderr);
      break;
    }
    case platform::WM_TOV_FEEDBACK_SENT:
      PostLogMessage(LogSensitivity::Plain, false, L"Feedback sent. Thank you!");
      break;
    case platform::WM_TOV_FEEDBACK_FAILED:
      PostLogMessage(LogSensitivity::Plain, false, L"Failed to send feedback.");
      break;
    default:
      break;
  }
}
