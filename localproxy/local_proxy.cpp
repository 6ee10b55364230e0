/*
 * Runs the proxy program as a child process for the length of a connection, from extraction and
 * port choice to stop and last statistics. DoStartup clears what an earlier run left, picks a
 * port, and lets StartPolipo spawn the program and wait until it accepts connections; only then
 * are the system proxy settings pointed at it. DoPeriodicCheck and StopImminent pass its output on
 * to ProcessStatsAndStatus. Cleanup is the common way down for failed starts, shutdown and
 * destruction, so it must cope with a process that was never started.
 */
#include "localproxy/local_proxy.h"

#include <cerrno>
#include <chrono>

#include "common/http_proxy_protocol.h"
#include "config/settings.h"
#include "diagnostics/log.h"
#include "encoding/encoding.h"
#include "util/child_process.h"
#include "util/executables.h"
#include "util/local_port.h"
#include "util/resources.h"

namespace {

using std::chrono::milliseconds;

// With the port setting 0, ports are tried from here upwards.
constexpr int kFirstSearchPort = 1024;
// Added to the first search port this reaches 61024, which stays below the highest TCP port,
// 65535.
constexpr int kPortSearchRange = 60000;
constexpr int kListenTimeoutMs = 20000;
// The program stops at once on the break; this is what it gets to do so.
constexpr milliseconds kStopGrace(100);

constexpr const wchar_t* kStartContext = L"LocalProxy::StartPolipo";

template <typename... Args>
void Log(const wchar_t* format, const Args&... args) {
  PostLogMessage(LogSensitivity::Plain, false, format, args...);
}

template <typename... Args>
void LogDebug(const wchar_t* format, const Args&... args) {
  PostLogMessage(LogSensitivity::Plain, true, format, args...);
}

std::string Option(std::string_view name, const std::string& value) {
  return std::string(name) + "=" + value;
}

}  // namespace

// The steady clock does not jump when the system time is set, so the schedule is not disturbed.
// The cast keeps the low 32 bits: 4294967301 ms becomes 5.
uint32_t SystemTickCount() {
  const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<milliseconds>(sinceStart).count());
}

LocalProxy::LocalProxy(ILocalProxyStatsCollector* statsCollector, SystemProxySettings& systemProxySettings,
                       LocalProxyOptions options)
    : options_(std::move(options)),
      statsCollector_(statsCollector),
      systemProxySettings_(systemProxySettings) {}

// The worker has to be stopped here and not in a base destructor, because it calls overrides of
// this class and uses its members. Cleanup comes after the wait, since it changes state that
// otherwise belongs to the worker.
LocalProxy::~LocalProxy() {
  StopAndWait();
  try {
    Cleanup(true);
  } catch (...) {
    // A destructor must not throw; a hand-over that threw did not arrive.
  }
}

void LocalProxy::UpdateSessionInfo(const SessionInfo& sessionInfo) {
  // The worker holds the same mutex while it buckets a record, so it never sees half-replaced
  // rules. Buckets already counted under the old rules stay as they are.
  AutoMUTEX lock(mutex_);
  pageViewRegexes_ = sessionInfo.GetPageViewRegexes();
  httpsRequestRegexes_ = sessionInfo.GetHttpsRequestRegexes();
}

bool LocalProxy::DoStartup() {
  if (polipoPath_.empty()) {
    std::wstring path;
    // Without the locked-copy flag a copy left running by an earlier run is
    // ended and the file written anew.
    if (!ExtractExecutable(kLocalHttpProxyResource, kLocalProxyExecutableName, false, path)) return false;
    // Remembered only after a successful extraction, so later starts skip the step and a failed
    // one is tried again.
    polipoPath_ = path;
  }
  // Page views, requests and bytes not yet handed over survive this call and are carried into the
  // new run.
  Cleanup(false);

  const unsigned int setting = Settings::LocalHttpProxyPort();
  int port = setting == 0 ? kFirstSearchPort : static_cast<int>(setting);
  if (!TestForOpenPort(port, setting == 0 ? kPortSearchRange : 0, WorkerStopCondition())) {
    if (setting == 0) {
      Log(L"HTTP proxy could not find an available port.");
    } else {
      Log(L"Port is not available for HTTP proxy to listen on: %d", static_cast<int>(setting));
    }
    return false;
  }
  // StartPolipo can fail with the program already running, so the clean-up is needed to stop it.
  if (!StartPolipo(port)) {
    Cleanup(false);
    return false;
  }
  systemProxySettings_.SetHttpProxyPort(port);
  systemProxySettings_.SetHttpsProxyPort(port);
  LogDebug(L"Polipo successfully started.");
  Log(L"HTTP proxy is running on localhost port %d.", port);
  return true;
}

bool LocalProxy::StartPolipo(int port) {
  namespace protocol = httpproxyprotocol;
  platform::SpawnOptions spawn;
  spawn.arguments = {WStringToUTF8(polipoPath_), Option(protocol::kStatsOption, "true"),
                     Option(protocol::kPortOption, std::to_string(port)),
                     Option(protocol::kDisableLocalInterfaceOption, "true"),
                     Option(protocol::kLogLevelOption, "1")};

  SubprocessPipes pipes;
  if (!CreateSubprocessPipes(pipes)) {
    Log(L"%s - CreatePolipoPipe failed (%d)", kStartContext, errno);
    return false;
  }
  // The program reads nothing from the client; its input stays the client's own.
  pipes.inputWrite.Reset();
  pipes.childInput.Reset();
  spawn.standardOutput = pipes.childOutput.Get();
  spawn.standardError = pipes.childError.Get();
  spawn.newProcessGroup = true;
  int error = 0;
  std::optional<platform::Process> spawned = platform::Process::Spawn(spawn, &error);
  if (!spawned) {
    Log(L"%s - Polipo CreateProcess failed (%d)", kStartContext, error);
    return false;
  }
  // Both are stored before the steps that can still fail, so that Cleanup finds the process and
  // the pipe.
  process_.emplace(std::move(*spawned));
  outputPipe_ = std::move(pipes.outputRead);
  // Without the client's copies of the write ends, the pipe ends with the program.
  if (int closeError = pipes.childOutput.Reset()) {
    Log(L"%s:%d - CloseHandle failed (%d)", kStartContext, 326, closeError);
    return false;
  }
  if (int closeError = pipes.childError.Reset()) {
    Log(L"%s:%d - CloseHandle failed (%d)", kStartContext, 331, closeError);
    return false;
  }

  const int result = WaitForConnectability(port, kListenTimeoutMs, &*process_, WorkerStopCondition());
  // A stop during the wait is not a failed start: it leaves as an exception and logs no failure.
  if (result == kConnectStopped) throw IWorkerThread::Abort();
  if (result != 0) {
    Log(L"Failed to start the HTTP proxy (%d, %d)", result, errno);
    return false;
  }
  return true;
}

bool LocalProxy::DoPeriodicCheck() {
  // False reports the program as gone. A failure to read statistics is ignored below, as it does
  // not mean that the proxy stopped working.
  if (!process_ || process_->HasExited()) return false;
  ProcessStatsAndStatus(false);
  return true;
}

void LocalProxy::StopImminent() {
  if (!process_) return;
  LogDebug(L"%s: Stopping cleanly. Sending final stats.", L"LocalProxy::StopImminent");
  // Must run before Cleanup, which closes the pipe that the last records are read from.
  ProcessStatsAndStatus(true);
}

void LocalProxy::DoShutdown(bool cleanly) {
  // Only a proxy that was up can be lost; one whose start failed has already
  // failed the attempt, which is no disconnect.
  if (!cleanly && HasStartedAndRuns()) WorkerStopSignal().AddReasons(StopReason::UnexpectedDisconnect);
  Cleanup(cleanly);
}

void LocalProxy::Cleanup(bool allowSendingStats) {
  // The program is stopped before its pipe is closed, so it does not write to a pipe without a
  // reader.
  if (process_) {
    StopProcess(*process_, kStopGrace);
    process_.reset();
  }
  outputPipe_.Reset();
  lastStatsSendTime_ = 0;
  unproxiedHosts_.clear();
  // Bytes decide alone: page views counted without any bytes do not cause a hand-over here.
  if (!allowSendingStats || finalStatsSent_ || bytesTransferred_ == 0 || statsCollector_ == nullptr) return;
  constexpr const wchar_t* kContext = L"LocalProxy::Cleanup";
  LogDebug(L"%s: Stopped dirtily. Sending final stats.", kContext);
  // The flag is set only on success, so after a failure a later Cleanup(true) can try again.
  if (HandOver(true)) {
    finalStatsSent_ = true;
    LogDebug(L"%s: Stopped dirtily. Final stats sent.", kContext);
  } else {
    LogDebug(L"%s: Stopped dirtily. Final stats send failed.", kContext);
  }
}

std::unique_ptr<ILocalProxy> MakeLocalProxy(ILocalProxyStatsCollector* statsCollector,
                                            SystemProxySettings& systemProxySettings) {
  return std::make_unique<LocalProxy>(statsCollector, systemProxySettings);
}
