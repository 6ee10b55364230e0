#include "downloads/remote_server_list.h"

#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "threads/stop_signal.h"
#include "crypto/signed_data.h"
#include "diagnostics/log.h"
#include "transports/transport_provider.h"

namespace {

constexpr const wchar_t* kContext = L"ConnectionManager::FetchRemoteServerList";

long long SystemNow() { return static_cast<long long>(std::time(nullptr)); }

// The package body, empty when the request failed; nullopt after a stop, whose
// end is silent.
std::optional<std::string> Download(const RemoteServerListOptions& options) {
  // Only an exit cuts the request short: a user who disconnects still gets the
  // servers the failing connection needed.
  const StopCondition stopCondition{&GlobalStopSignal::Shared(), StopReason::Exit};
  std::string body;
  // A larger download cannot pass the package check: the check's limit is on the
  // unpacked JSON text, and packing makes such text smaller.
  HTTPSRequestEnvironment environment = options.environment;
  environment.maxResponseBytes = kSignedDataPackageMaxSize;
  try {
    HTTPSRequest request(environment);
    if (!request.MakeRequest(options.storage.host, options.storage.port, options.storage.certificate,
                             options.requestPath, body, stopCondition, false, true)) {
      // A request that an exit cut short has not failed: the client is leaving.
      if (stopCondition.signal->CheckSignal(stopCondition.reasons) != 0) return std::nullopt;
      body.clear();
    }
  } catch (const StopSignal::StopException&) {
    return std::nullopt;
  }
  return body;
}

// The payload's server entry lines, in order, empty lines left out.
std::vector<std::string> SplitServerEntryLines(std::string_view payload) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < payload.size()) {
    size_t end = payload.find('\n', start);
    if (end == std::string_view::npos) end = payload.size();
    if (end > start) lines.emplace_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void AddServers(ITransportProvider& transports, const std::vector<std::string>& lines) {
  try {
    transports.AddDiscoveredServers(lines, std::nullopt);
  } catch (const std::exception& error) {
    PostLogMessage(false, std::string("Corrupt remote server list: ") + error.what());
    return;
  }
  PostLogMessage(LogSensitivity::Plain, true, L"%s: %d server entries", kContext,
                 static_cast<int>(lines.size()));
}

void FetchRemoteServerList(const RemoteServerListOptions& options, IDownloadHost& host) {
  const long long nextFetchTime = host.NextRemoteServerListFetchTime();
  if (nextFetchTime != 0 && options.now() < nextFetchTime) return;
  host.SetNextRemoteServerListFetchTime(options.now() + kRemoteServerListRetrySeconds);

  const std::optional<std::string> package = Download(options);
  if (!package) return;
  if (package->empty()) {
    PostLogMessage(LogSensitivity::Plain, false, L"Fetch remote server list failed");
    return;
  }
  host.SetNextRemoteServerListFetchTime(options.now() + kRemoteServerListRefreshSeconds);

  std::string payload;
  if (!verifySignedDataPackage(options.signingKey, package->data(), package->size(), false, payload)) {
    PostLogMessage(LogSensitivity::Plain, false, L"Verify remote server list failed");
    return;
  }
  AddServers(*options.transports, SplitServerEntryLines(payload));
}

}  // namespace

DownloadService FetchRemoteServerListService(RemoteServerListOptions options) {
  if (!options.now) options.now = &SystemNow;
  auto shared = std::make_shared<const RemoteServerListOptions>(std::move(options));
  return [shared](IDownloadHost& host) {
    if (shared->transports == nullptr) return;
    try {
      FetchRemoteServerList(*shared, host);
    } catch (...) {
      // Runs on the server loop, which an escaping exception would end with the
      // process; a fetch that broke (the URL proxy's worker gave up, say) is one
      // that failed.
      PostLogMessage(LogSensitivity::Plain, false, L"Fetch remote server list failed");
    }
  };
}
