// The client program. Until the window and page exist it runs on the console:
// it starts a connection with the transports this build carries, shows the log
// on standard error, and stops cleanly on Ctrl+C or SIGTERM.

#include <csignal>

#include <atomic>
#include <chrono>
#include <string>

#include "config/build_values.h"
#include "config/registry_functions.h"
#include "core/connection_manager.h"
#include "core/stop_signal.h"
#include "diagnostics/log.h"
#include "ui/console_window.h"

namespace {

std::atomic<bool> g_exitRequested{false};

extern "C" void RequestExit(int) { g_exitRequested = true; }

}  // namespace

int main() {
  std::signal(SIGINT, RequestExit);
  std::signal(SIGTERM, RequestExit);

  ConsoleWindow window;
  PostLogMessage(LogSensitivity::Plain, false, L"Client Version: %S", std::string(CLIENT_VERSION));

  ConnectionManagerServices services;
  ConnectionManager manager(services);
  if (ReadRegistryDwordValue("SkipAutoConnect") == 0) manager.Start();

  using namespace std::chrono_literals;
  window.Run([&] { return g_exitRequested || manager.GetState() == ManagerState::Stopped; }, 100ms);
  manager.Stop(StopReason::Exit);
  window.Run([] { return true; }, 0ms);
  return 0;
}
