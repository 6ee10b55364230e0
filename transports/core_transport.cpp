#include "transports/core_transport.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>

#include "common/tunnel_core_protocol.h"
#include "crypto/upgrade_package.h"
#include "diagnostics/log.h"
#include "platform/error_text.h"
#include "platform/window_messages.h"
#include "proxy/system_proxy_settings.h"
#include "util/child_process.h"
#include "util/executables.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"
#include "util/resources.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kConnectPollInterval(100);
// The program is given this long after the break to close its tunnel and ports.
constexpr milliseconds kStopGrace(2000);

constexpr const wchar_t* kSpawnContext = L"CoreTransport::SpawnCoreProcess";
constexpr const wchar_t* kConsumeContext = L"CoreTransport::ConsumeCoreProcessOutput";
constexpr const wchar_t* kNoticeContext = L"CoreTransport::HandleCoreProcessOutputLine";
constexpr const wchar_t* kUpgradeContext = L"CoreTransport::ValidateAndPaveUpgrade";

template <typename... Args>
void Log(const wchar_t* format, const Args&... args) {
  PostLogMessage(LogSensitivity::Plain, false, format, args...);
}

// The URL proxy is no tunnel of the user's and has no SOCKS port: its steps
// are for the developer, and the request it carries reports its own outcome.
template <typename... Args>
void LogStep(bool urlProxy, const wchar_t* format, const Args&... args) {
  PostLogMessage(LogSensitivity::Plain, urlProxy, format, args...);
}

std::string Narrow(const std::wstring& text) { return WStringToUTF8(text); }

// Deletes the file; false (errno set) for a failure other than its absence.
bool DeleteFileIfPresent(const std::wstring& path) {
  return unlink(Narrow(path).c_str()) == 0 || errno == ENOENT;
}

bool StartsWithPanic(const std::string& line) { return strncasecmp(line.c_str(), "panic", 5) == 0; }

// The same path once "." and ".." have been resolved in the text.
bool IsSameFile(const std::wstring& left, const std::wstring& right) {
  return std::filesystem::path(Narrow(left)).lexically_normal() ==
         std::filesystem::path(Narrow(right)).lexically_normal();
}

bool ReadWholeFile(const std::wstring& fileName, std::string& content) {
  std::ifstream file(Narrow(fileName), std::ios::binary);
  if (!file) {
    Log(L"%s: Could not get a valid file handle: %d.", kUpgradeContext, errno);
    return false;
  }
  try {
    content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } catch (const std::bad_alloc&) {
    Log(L"%s: Could not allocate an input buffer.", kUpgradeContext);
    return false;
  }
  return !file.bad();
}

}  // namespace

CoreTransport::CoreTransport(CoreTransportOptions options)
    : ITransport(WStringToUTF8(kCoreTransportProtocolName)), options_(std::move(options)) {}

CoreTransport::~CoreTransport() {
  // The worker goes first: it may still be using the program it started.
  StopAndWait();
  ReleaseResources();
}

std::wstring CoreTransport::SessionId(const SessionInfo& sessionInfo) const {
  return WidenForLog(sessionInfo.GetSSHSessionID());
}

bool CoreTransport::StopSignalled() {
  const StopCondition stop = WorkerStopCondition();
  return stop.signal->CheckSignal(stop.reasons, false) != 0;
}

bool CoreTransport::IsUrlProxyMode() const {
  return CoreTransportModeOf(GetTempConnectServerEntry()) == CoreTransportMode::UrlProxy;
}

void CoreTransport::ConnectToServer() {
  const bool urlProxy = IsUrlProxyMode();
  LogStep(urlProxy, L"%s connecting...", DisplayName());
  try {
    CoreTransportParameterFiles files;
    const bool written = WriteParameterFiles(files);
    // A configuration written before a later failure is removed with the rest.
    configPath_ = files.configPath;
    if (!written) throw TransportFailed(true);
    upgradeDownloadPath_ = files.upgradeDownloadPath;
    // A package left from an earlier run has been dealt with already.
    if (!files.upgradeDownloadPath.empty() && !DeleteFileIfPresent(files.upgradeDownloadPath)) {
      Log(L"Failed to delete previously applied upgrade package! Please report this error.");
    }
    if (!SpawnCoreProcess(files.configPath, files.serverListPath)) throw TransportFailed(true);
    for (;;) {
      if (!DoPeriodicCheck()) throw TransportFailed(true);
      if (StopSignalled()) throw IWorkerThread::Abort();
      if (connected_) break;
      platform::Sleep(kConnectPollInterval);
    }
    if (SystemProxySettings* settings = GetSystemProxySettings()) {
      settings->SetSocksProxyPort(socksProxyPort_);
      settings->SetHttpProxyPort(httpProxyPort_);
      settings->SetHttpsProxyPort(httpProxyPort_);
    }
    if (CoreTransportModeOf(GetTempConnectServerEntry()) == CoreTransportMode::Normal) {
      RememberLocalProxyPorts(socksProxyPort_, httpProxyPort_);
    }
    if (urlProxy) {
      LogStep(urlProxy, L"URL proxy is running on localhost port %d.", httpProxyPort_);
      return;
    }
    Log(L"SOCKS proxy is running on localhost port %d.", socksProxyPort_);
    Log(L"HTTP proxy is running on localhost port %d.", httpProxyPort_);
  } catch (...) {
    ReleaseResources();
    if (!StopSignalled()) LogStep(urlProxy, L"%s connection failed.", DisplayName());
    throw;
  }
  Log(L"%s successfully connected.", DisplayName());
}

bool CoreTransport::WriteParameterFiles(CoreTransportParameterFiles& files) {
  CoreTransportConfigInputs inputs;
  inputs.tempConnectServerEntry = GetTempConnectServerEntry();
  inputs.systemTunnelConnected = options_.systemTunnelConnected && options_.systemTunnelConnected();
  inputs.embeddedServerList = options_.embeddedServerList;
  inputs.upgradeDownloadUrls = options_.upgradeDownloadUrls;
  return WriteCoreTransportParameterFiles(inputs, files);
}

bool CoreTransport::SpawnCoreProcess(const std::wstring& configPath, const std::wstring& serverListPath) {
  const bool urlProxy = IsUrlProxyMode();
  if (executablePath_.empty() &&
      !ExtractExecutable(kTunnelCoreResource,
                         urlProxy ? L"tovrane-url-proxy.exe" : L"tovrane-tunnel-core.exe", urlProxy,
                         executablePath_)) {
    return false;
  }
  platform::SpawnOptions options;
  options.arguments = {Narrow(executablePath_), coreprotocol::kConfigOption, Narrow(configPath)};
  if (!urlProxy) {
    options.arguments.insert(options.arguments.end(),
                             {coreprotocol::kServerListOption, Narrow(serverListPath)});
  }

  SubprocessPipes pipes;
  if (!CreateSubprocessPipes(pipes)) {
    Log(L"%s - CreateSubprocessPipes failed (%d)", kSpawnContext, errno);
    return false;
  }
  // The program reads nothing from the client; its input stays the client's own.
  pipes.inputWrite.Reset();
  pipes.childInput.Reset();
  options.standardOutput = pipes.childOutput.Get();
  options.standardError = pipes.childError.Get();
  options.newProcessGroup = true;
  int error = 0;
  std::optional<platform::Process> spawned = platform::Process::Spawn(options, &error);
  if (!spawned) {
    Log(L"%s - TunnelCore CreateProcess failed (%d)", kSpawnContext, error);
    return false;
  }
  process_.emplace(std::move(*spawned));
  outputPipe_ = std::move(pipes.outputRead);
  // Without the parent's copies of the write ends, the pipe ends with the program.
  if (int closeError = pipes.childOutput.Reset()) {
    Log(L"%s:%d - CloseHandle failed (%d)", kSpawnContext, 697, closeError);
    return false;
  }
  if (int closeError = pipes.childError.Reset()) {
    Log(L"%s:%d - CloseHandle failed (%d)", kSpawnContext, 704, closeError);
    return false;
  }
  return true;
}

bool CoreTransport::DoPeriodicCheck() {
  if (!process_) return false;
  if (!process_->HasExited()) {
    if (StopSignalled()) throw IWorkerThread::Abort();
    ConsumeCoreProcessOutput();
    return true;
  }
  ConsumeCoreProcessOutput();
  return false;
}

void CoreTransport::ConsumeCoreProcessOutput() {
  if (!outputPipe_.IsValid()) return;
  size_t available = 0;
  if (int error = platform::BytesAvailable(outputPipe_.Get(), available)) {
    Log(L"%s:%d - PeekNamedPipe failed (%d)", kConsumeContext, 723, error);
    return;
  }
  if (available == 0) return;
  std::string bytes;
  if (int error = platform::ReadAvailable(outputPipe_.Get(), available, bytes)) {
    Log(L"%s:%d - ReadFile failed (%d)", kConsumeContext, 736, error);
    return;
  }
  outputBuffer_.append(bytes, 0, bytes.find('\0'));
  // Each line leaves the buffer before it is handled, so a notice that ends the
  // attempt never leaves it behind to be handled twice.
  for (size_t newline = outputBuffer_.find('\n'); newline != std::string::npos;
       newline = outputBuffer_.find('\n')) {
    const std::string line = outputBuffer_.substr(0, newline);
    outputBuffer_.erase(0, newline + 1);
    HandleCoreProcessOutputLine(line);
  }
}

void CoreTransport::HandleCoreProcessOutputLine(const std::string& line) {
  Json::Value notice;
  std::string errors;
  if (!ParseJsonLenient(line, notice, &errors)) {
    if (StartsWithPanic(line)) panicking_ = true;
    if (panicking_) {
      Log(L"core panic: %S", line);
      AddDiagnosticRecord("CorePanic", Json::Value(line));
    } else {
      Log(L"%s: core notice JSON parse failed: %S", kNoticeContext, errors);
    }
    return;
  }
  if (!notice.isObject()) return;

  bool kept = true;
  try {
    const std::string noticeType = notice.get(coreprotocol::kNoticeTypeMember, "").asString();
    const Json::Value& data = notice[coreprotocol::kDataMember];
    if (noticeType != coreprotocol::kInfoNotice) {
      platform::PostMainWindowMessage({platform::WM_TOV_ADD_NOTICE, 0, 0, WidenForLog(line)});
    }
    kept = ActOnNotice(noticeType, data);
  } catch (const TransportFailed&) {
    throw;
  } catch (const std::exception& error) {
    Log(L"%s: core notice JSON parse exception: %S", kNoticeContext, std::string(error.what()));
    kept = true;
  }
  PostLogMessage(LogSensitivity::Private, true, L"core notice: %S", line);
  if (kept) AddDiagnosticRecord("CoreNotice", line.c_str());
}

bool CoreTransport::ActOnNotice(const std::string& noticeType, const Json::Value& data) {
  if (noticeType == coreprotocol::kTunnelsNotice) {
    HandleTunnelsNotice(data);
  } else if (noticeType == coreprotocol::kClientUpgradeDownloadedNotice && GetUpgradePaver() != nullptr &&
             !upgradeHandled_) {
    HandleUpgradeNotice(data);
    return false;
  } else if (noticeType == coreprotocol::kHomepageNotice) {
    const std::string url = data[coreprotocol::kUrlMember].asString();
    AutoMUTEX lock(SessionInfoMutex());
    MutableSessionInfo().AddHomepage(url);
  } else if (noticeType == coreprotocol::kListeningSocksProxyPortNotice) {
    socksProxyPort_ = data[coreprotocol::kPortMember].asInt();
  } else if (noticeType == coreprotocol::kListeningHttpProxyPortNotice) {
    httpProxyPort_ = data[coreprotocol::kPortMember].asInt();
    if (IsUrlProxyMode()) connected_ = true;
  } else if (noticeType == coreprotocol::kSocksProxyPortInUseNotice) {
    Log(L"SOCKS proxy port not available: %d", data[coreprotocol::kPortMember].asInt());
    throw TransportFailed(false);
  } else if (noticeType == coreprotocol::kHttpProxyPortInUseNotice) {
    Log(L"HTTP proxy port not available: %d", data[coreprotocol::kPortMember].asInt());
    throw TransportFailed(false);
  } else if (noticeType == coreprotocol::kUntunneledNotice) {
    PostLogMessage(LogSensitivity::Private, false, L"Untunneled: %S",
                   data[coreprotocol::kAddressMember].asString());
    return false;
  } else if (noticeType == coreprotocol::kSplitTunnelRegionNotice) {
    Log(L"Split Tunnel Region: %S", data[coreprotocol::kRegionMember].asString());
  } else if (noticeType == coreprotocol::kUpstreamProxyErrorNotice) {
    const std::string message = data[coreprotocol::kMessageMember].asString();
    if (message != lastUpstreamProxyError_) {
      PostLogMessage(LogSensitivity::PrivateArgs, false, L"Upstream Proxy Error: %S", message);
      lastUpstreamProxyError_ = message;
    }
    return false;
  } else if (noticeType == coreprotocol::kAvailableEgressRegionsNotice) {
    Log(L"Available egress regions: %S", data[coreprotocol::kRegionsMember].toStyledString());
  } else if (noticeType == coreprotocol::kErrorNotice) {
    // The reason the program is about to end, such as having no server to try:
    // without it the user sees only that the connection failed.
    LogStep(IsUrlProxyMode(), L"%s: %S", DisplayName(), data[coreprotocol::kMessageMember].asString());
  }
  return true;
}

void CoreTransport::HandleTunnelsNotice(const Json::Value& data) {
  const int count = data[coreprotocol::kCountMember].asInt();
  IReconnectStateReceiver* receiver = GetReconnectStateReceiver();
  if (count == 0) {
    if (hadTunnel_ && receiver != nullptr) receiver->NoteReconnecting();
    connected_ = false;
  } else if (count == 1) {
    RecordTunnelServer(data[coreprotocol::kServerAddressMember].asString());
    if (hadTunnel_ && receiver != nullptr) receiver->NoteReconnected();
    hadTunnel_ = true;
    connected_ = true;
  }
}

void CoreTransport::RecordTunnelServer(const std::string& address) {
  if (address.empty()) return;
  for (const ServerEntry& server : GetServerList().GetList()) {
    if (server.ipAddress != address) continue;
    AutoMUTEX lock(SessionInfoMutex());
    // Setting the server starts a new session; the home pages of this one stay.
    SessionInfo& session = MutableSessionInfo();
    std::vector<std::wstring> homepages = session.GetHomepages();
    session.Set(server);
    session.SetHomepages(std::move(homepages));
    return;
  }
}

void CoreTransport::HandleUpgradeNotice(const Json::Value& data) {
  const std::wstring fileName = UTF8ToWString(data[coreprotocol::kFilenameMember].asString());
  upgradeHandled_ = true;
  Log(L"A client upgrade has been downloaded...");
  if (ValidateAndPaveUpgrade(fileName)) {
    Log(L"Tovrane has been updated. The new version will launch the next time Tovrane starts.");
  } else {
    upgradeHandled_ = false;
  }
}

bool CoreTransport::ValidateAndPaveUpgrade(const std::wstring& fileName) {
  // The notice only names the file; the program may write nowhere but the file
  // this run gave it, and no other file is read or deleted on its word.
  if (upgradeDownloadPath_.empty() || !IsSameFile(fileName, upgradeDownloadPath_)) {
    Log(L"%s: The upgrade package is not in the configured download file; ignored.", kUpgradeContext);
    return false;
  }
  std::string package;
  std::string executable;
  const bool genuine = ReadWholeFile(fileName, package) &&
                       UnpackUpgradePackage(package, executable, options_.upgradeSigningKey);
  // An empty payload is no program, so no update either.
  if (!genuine || executable.empty()) {
    Log(L"%s: Upgrade package verification failed! Please report this error.", kUpgradeContext);
  } else if (GetUpgradePaver()->PaveUpgrade(executable)) {
    return true;
  } else {
    // The package was genuine: writing it failed (the paver logs which step).
    Log(L"%s: The verified upgrade could not be written.", kUpgradeContext);
  }
  if (!DeleteFileIfPresent(fileName)) {
    Log(L"Failed to delete invalid upgrade package! Please report this error.");
  }
  return false;
}

void CoreTransport::ReleaseResources() {
  if (process_) {
    // The tunnel the program closes as it stops is no lost tunnel: its last
    // "Tunnels" count 0 must not report reconnecting.
    hadTunnel_ = false;
    StopProcess(*process_, kStopGrace, [this] {
      try {
        ConsumeCoreProcessOutput();
      } catch (const TransportFailed&) {
        // The program is being stopped anyway.
      }
    });
    process_.reset();
  }
  outputPipe_.Reset();
  outputBuffer_.clear();
  hadTunnel_ = false;
  connected_ = false;
  // The program read its configuration at start; the upstream proxy's
  // credentials in it must not outlive the run.
  if (!configPath_.empty() && !DeleteFileIfPresent(configPath_)) {
    const int error = errno;
    Log(L"%s - delete config file failed (%d): %S: %S", L"CoreTransport::ReleaseResources", error,
        platform::PathForLog(Narrow(configPath_)), platform::SystemErrorText(error));
  }
  configPath_.clear();
}
