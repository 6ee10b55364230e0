// The client program. With a display it is one GTK window showing the page;
// without one (or with --console) it runs on the console, showing the log and the
// state on standard error. Either way: one copy per user, the user's proxy
// settings repaired and saved before anything connects, and a clean stop on
// closing, Ctrl+C, SIGTERM or the end of the session.

#include <csignal>
#include <cstdio>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "config/build_values.h"
#include "config/registry_functions.h"
#include "core/connection_manager.h"
#include "diagnostics/log.h"
#include "downloads/remote_server_list.h"
#include "downloads/upgrade.h"
#include "feedback/diagnostic_info.h"
#include "feedback/feedback.h"
#include "localproxy/local_proxy.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "proxy/proxy_settings_guard.h"
#include "proxy/system_proxy_settings.h"
#include "threads/stop_signal.h"
#include "transports/default_transport_catalog.h"
#include "transports/leak_check.h"
#include "transports/server_request.h"
#include "transports/url_proxy_provider.h"
#include "ui/browser.h"
#include "ui/console_window.h"
#include "ui/html_ui.h"
#include "ui/main_window.h"
#include "ui/page_state_notifier.h"

namespace {

// The name of the lock that keeps one copy of the client per user.
constexpr char kSingleInstanceName[] = "Global\\{B88F6262-9CC8-44EF-887D-FB77DC89BB8C}";
// How long a later copy tries, without a word, to reach the first copy.
constexpr auto kShowRequestPatience = std::chrono::seconds(2);
// How much longer it waits for a holder of the lock that does not answer: the
// login-time guard takes well under a second, a closing copy a few.
constexpr auto kSilentHolderPatience = std::chrono::seconds(10);

constexpr char kUsage[] =
    "Usage: tovrane3 [--console] [--restore-proxy-settings]\n"
    "Tovrane 3 gives open access to the Internet through a network of relay servers.\n"
    "\n"
    "  --console   run without a window, showing the log and the state on standard error\n"
    "  --restore-proxy-settings\n"
    "              when no copy is running, put back the user's own proxy settings that a\n"
    "              copy which did not exit left in place, and exit (run at every login)\n"
    "  --help      show this help and exit\n"
    "  --version   show the version and exit\n";

std::atomic<bool> g_exitRequested{false};

extern "C" void RequestExit(int) { g_exitRequested = true; }

// The client's pieces, built once at start-up in dependency order.
struct Client {
  // The catalogue's transports reach the requests and the manager, both made
  // after it, only once a run starts.
  explicit Client(ITrayStateTarget* tray)
      : stateNotifier(tray),
        catalog(MakeDefaultTransportCatalog(ConnectionServices(), CoreOptions(), VpnOptions())),
        urlProxy(*catalog),
        requests(ServerRequestServices{ServerRequestServices::SystemProxyEnvironment(), catalog.get(),
                                       ConnectionServices()}) {}

  // The system proxy settings of every attempt tell the page of their problems;
  // the transports that need it get the local HTTP proxy program.
  TransportConnectionServices ConnectionServices() {
    TransportConnectionServices services;
    services.systemProxy.notices = &proxyNotices;
    services.makeLocalProxy = MakeLocalProxy;
    return services;
  }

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
    services.checkForLeaks = [](const SessionInfo& session, const std::wstring& query,
                                const StopCondition& stop) {
      return CheckProxiesForLeaks(session, query, stop);
    };
    services.sendFeedback = [this,
                             upload = FeedbackUpload{DownloadEnvironment()}](const std::wstring& request) {
      return SendFeedbackRequest(request, manager->GetState() == ManagerState::Connected, upload);
    };
    return services;
  }

  SystemProxyServices ProxyServices() {
    SystemProxyServices services;
    services.notices = &proxyNotices;
    return services;
  }

  PageProxyNotices proxyNotices;
  PageStateNotifier stateNotifier;
  std::unique_ptr<TransportCatalog> catalog;
  UrlProxyProvider urlProxy;
  ServerRequest requests;
  // Set once the manager exists, before it can start a feedback thread.
  const ConnectionManager* manager = nullptr;
};

// The login-time guard: no window, no connection, done at once.
int RestoreProxySettings() {
  try {
    const ProxySettingsGuardOutcome outcome = RestoreProxySettingsLeftByCrashedClient(kSingleInstanceName);
    std::fprintf(stderr, "tovrane3: %s\n", DescribeProxySettingsGuardOutcome(outcome));
    return outcome == ProxySettingsGuardOutcome::Failed ? 1 : 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tovrane3: %s\n", error.what());
    return 1;
  }
}

// A later copy: the exit code when the running copy shows its window or never
// answers; nullopt when the lock came free and this copy is now the first.
std::optional<int> HandOverToTheFirstCopy(platform::SingleInstance& instance) {
  using Handover = platform::SingleInstance::Handover;
  Handover handover = instance.ShowFirstOrTakeOver(kShowRequestPatience);
  if (handover == Handover::NoAnswer) {
    std::fputs("tovrane3: another Tovrane 3 is starting and does not answer yet; waiting for it\n", stderr);
    handover = instance.ShowFirstOrTakeOver(kSilentHolderPatience);
  }
  switch (handover) {
    case Handover::Shown:
      // Whoever started this copy learns why no second window opens.
      std::fputs("tovrane3: Tovrane 3 is already running; it was asked to show its window\n", stderr);
      return 0;
    case Handover::BecameFirst:
      return std::nullopt;
    case Handover::NoAnswer:
      break;
  }
  std::fputs("tovrane3: another Tovrane 3 is starting or not answering; try again in a moment\n", stderr);
  return 1;
}

int RunInWindow(platform::SingleInstance& instance) {
  MainWindow window;
  Client client(&window);
  ConnectionManager manager(client.ManagerServices());
  client.manager = &manager;
  window.Create(manager, client.stateNotifier, &instance);
  // Settings left pointing at a dead local proxy by an earlier run are repaired
  // before anything connects, and the user's own settings are saved.
  DoStartupSystemProxyWork(client.ProxyServices());
  TakeStartupConnectionSnapshot();
  window.Run();
  // A copy started now, the upgraded one among them, waits for this one to end.
  instance.StopListening();
  // After an upgrade restart the loop ends without a stop; the manager's threads
  // end here either way.
  manager.Stop(StopReason::Exit);
  return 0;
}

int RunOnConsole() {
  std::signal(SIGINT, RequestExit);
  std::signal(SIGTERM, RequestExit);
  std::signal(SIGHUP, RequestExit);

  ConsoleWindow window;
  PostLogMessage(LogSensitivity::Plain, false, L"Client Version: %S", std::string(CLIENT_VERSION));
  Client client(nullptr);
  DoStartupSystemProxyWork(client.ProxyServices());
  TakeStartupConnectionSnapshot();

  ConnectionManager manager(client.ManagerServices());
  client.manager = &manager;
  // The console has no button to connect with: without auto-connect there is
  // nothing for it to do, and it says so rather than ending without a word.
  if (ReadRegistryDwordValue("SkipAutoConnect") != 0) {
    std::fputs(
        "tovrane3: \"SkipAutoConnect\" is set, so the console has nothing to do; "
        "open the window, or set it to 0\n",
        stderr);
  } else {
    manager.Start();
  }

  using namespace std::chrono_literals;
  window.Run([&] { return g_exitRequested || manager.GetState() == ManagerState::Stopped; }, 100ms);
  manager.Stop(StopReason::Exit);
  window.Run([] { return true; }, 0ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool console = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option == "--version") {
      std::printf("tovrane3 %s\n", CLIENT_VERSION);
      return 0;
    }
    if (option == "--console") {
      console = true;
      continue;
    }
    if (option == "--restore-proxy-settings") return RestoreProxySettings();
    std::fprintf(stderr, "tovrane3: unknown option '%s'\nTry 'tovrane3 --help'.\n", argv[i]);
    return 2;
  }

  std::unique_ptr<platform::SingleInstance> instance;
  try {
    instance = std::make_unique<platform::SingleInstance>(kSingleInstanceName);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tovrane3: %s\n", error.what());
    return 1;
  }
  if (!instance->IsFirst()) {
    const std::optional<int> exitCode = HandOverToTheFirstCopy(*instance);
    if (exitCode) return *exitCode;
  }

  if (!console && !OpenDesktopDisplay()) {
    std::fputs("tovrane3: cannot open a window (no display); running on the console instead\n", stderr);
    console = true;
  }
  return console ? RunOnConsole() : RunInWindow(*instance);
}
