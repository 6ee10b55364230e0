#include "ui/console_window.h"

#include <cstdio>
#include <string>

#include <json/value.h>

#include "diagnostics/log.h"
#include "encoding/json_text.h"

namespace {

// The local proxies as someone at the terminal can use them, with a browser
// started on a profile of its own (a running one would ignore the proxy).
void PrintProxies(int socksPort, int httpPort) {
  const std::string socks = "127.0.0.1:" + std::to_string(socksPort);
  const std::string http = "127.0.0.1:" + std::to_string(httpPort);
  std::fprintf(stderr,
               "Connected. Local proxies: SOCKS %s, HTTP %s\n"
               "  a browser through them:  chromium --user-data-dir=\"$(mktemp -d)\" "
               "--proxy-server=socks5://%s\n"
               "  a page through each:     curl --socks5-hostname %s https://example.com/ ; "
               "curl -x http://%s https://example.com/\n",
               socks.c_str(), http.c_str(), socks.c_str(), socks.c_str(), http.c_str());
}

}  // namespace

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
    case platform::WM_TOV_SET_STATE:
      // Without a page the state report is shown as it is.
      std::fprintf(stderr, "state: %s", NarrowForLog(message.text).c_str());
      AnnounceProxies(NarrowForLog(message.text));
      break;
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

void ConsoleWindow::AnnounceProxies(const std::string& stateJson) {
  Json::Value state;
  if (!ParseJsonLenient(stateJson, state) || !state.isObject() || state["state"] != "connected") return;
  const std::pair<int, int> ports{state["socksPort"].asInt(), state["httpPort"].asInt()};
  if (ports == announcedPorts_) return;
  announcedPorts_ = ports;
  PrintProxies(ports.first, ports.second);
}
