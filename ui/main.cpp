// The client program. Until the window and page exist it runs on the console:
// it repairs and saves the user's proxy settings, connects with the transports
// this build carries, shows the log and the state on standard error, and stops
// cleanly on Ctrl+C or SIGTERM.

#include <csignal>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "config/build_values.h"
#include "config/registry_functions.h"
#include "core/connection_manager.h"
#include "downloads/remote_server_list.h"
#include "threads/stop_signal.h"
#include "downloads/upgrade.h"
#include "feedback/diagnostic_info.h"
#include "feedback/feedback.h"
#include "localproxy/local_proxy.h"
#include "diagnostics/log.h"
#include "platform/paths.h"
#include "proxy/system_proxy_settings.h"
#include "transports/server_request.h"
#include "transports/default_transport_catalog.h"
#include "transports/url_proxy_provider.h"
#include "ui/console_window.h"
#include "ui/page_state_notifier.h"
#include "ui/browser.h"

namespace {

std::atomic<bool> g_exitRequested{false};

extern "C" void RequestExit(int) { g_exitRequested = true; }

// The client's pieces, built once at start-up in dependency order.
struct Client {
  // The catalogue's transports reach the requests and the manager, both made
  // after it, only once a run starts.
  Client()
      : catalog(MakeDefaultTransportCatalog({.makeLocalProxy = MakeLocalProxy}, CoreOptions(), VpnOptions())),
        urlProxy(*catalog),
        requests(ServerRequestServices{ServerRequestServices::SystemProxyEnvironment(), catalog.get(), {}}) {}

  CoreTransportOptions CoreOptions() {
    CoreTransportOptions options;
    options.systemTunnelConnected = [this] { return manager != nullptr && manager->SystemTunnelConnected(); };
    return options;
  }
  VPNTransportOptions VpnOptions() {
    VPNTransportOptions options;
    options.serverRequests = &requests;
    return options;
  }

  // Direct requests to cloud storage, with the URL proxy as their fail-over.
  HTTPSRequestEnvironment DownloadEnvironment() {
    HTTPSRequestEnvironment environment = ServerRequestServices::SystemProxyEnvironment();
    environment.urlProxyProvider = &urlProxy;
    return environment;
  }

  ConnectionManagerServices ManagerServices() {
    // Taken once: after an upgrade the running file's own link names the old copy.
    const auto executable = platform::RunningExecutablePath();
    ConnectionManagerServices services;
    services.transports = catalog.get();
    services.stateNotifier = &stateNotifier;
    services.openBrowser = [](const std::vector<std::wstring>& urls) { OpenBrowser(urls); };
    services.serverRequests = &requests;
    RemoteServerListOptions remoteList;
    remoteList.transports = catalog.get();
    remoteList.environment = DownloadEnvironment();
    services.fetchRemoteServerList = FetchRemoteServerListService(remoteList);
    UpgradeDownloadOptions upgrade;
    upgrade.environment = DownloadEnvironment();
    services.upgradeDownload = UpgradeDownloadService(upgrade);
    services.writeUpgrade = WriteUpgradeService(executable);
    services.relaunchProgram = RelaunchProgramService(executable);
    services.sendFeedback = [this,
                             upload = FeedbackUpload{DownloadEnvironment()}](const std::wstring& request) {
      return SendFeedbackRequest(request, manager->GetState() == ManagerState::Connected, upload);
    };
    return services;
  }

  PageStateNotifier stateNotifier;
  std::unique_ptr<TransportCatalog> catalog;
  UrlProxyProvider urlProxy;
  ServerRequest requests;
  // Set once the manager exists, before it can start a feedback thread.
  const ConnectionManager* manager = nullptr;
};

}  // namespace

int main() {
  std::signal(SIGINT, RequestExit);
  std::signal(SIGTERM, RequestExit);

  ConsoleWindow window;
  PostLogMessage(LogSensitivity::Plain, false, L"Client Version: %S", std::string(CLIENT_VERSION));
  // Settings left pointing at a dead local proxy by an earlier run are repaired
  // before anything else, and the user's own settings are saved.
  DoStartupSystemProxyWork();
  TakeStartupConnectionSnapshot();

  Client client;
  ConnectionManager manager(client.ManagerServices());
  client.manager = &manager;
  if (ReadRegistryDwordValue("SkipAutoConnect") == 0) manager.Start();

  using namespace std::chrono_literals;
  window.Run([&] { return g_exitRequested || manager.GetState() == ManagerState::Stopped; }, 100ms);
  manager.Stop(StopReason::Exit);
  window.Run([] { return true; }, 0ms);
  return 0;
}
