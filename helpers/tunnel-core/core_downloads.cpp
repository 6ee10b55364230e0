/*
 * Fetches the remote server list, the client upgrade and the split tunnel routes through the
 * tunnel's local SOCKS port. Downloads start once both their trigger and a port are there:
 * TunnelUp starts the server list, and the first handshake answer, kept until a tunnel is up if
 * need be, starts the other two. Each download is a Job that goes from Start to Attempt to
 * Finished, where its use function judges the result; failures lead back to Attempt after a pause.
 * jobs_ owns the jobs, while pending callbacks hold weak pointers, so clearing it in Stop ends
 * them.
 */
#include "helpers/tunnel-core/core_downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include "common/signed_package.h"
#include "common/tunnel_core_protocol.h"
#include "encoding/encoding.h"
#include "helpers/tunnel-core/notice_writer.h"
#include "helpers/tunnel-core/printable_text.h"
#include "helpers/tunnel-core/remote_servers.h"

namespace tunnelcore {

namespace {

// Four attempts with a pause between them, so a job that keeps failing waits three times, 15
// seconds in all, besides the fetches themselves.
constexpr int kAttempts = 4;
constexpr auto kRetryPause = std::chrono::seconds(5);
// A package inflates to at most the limit; its compressed form is hardly larger.
constexpr size_t kMaxPackageBytes = kSignedDataPackageMaxSize + kSignedDataPackageMaxSize / 8;

bool IsNumber(const std::string& text) {
  // At most nine digits, so the largest value, 999999999, fits even a 32-bit long and std::stol
  // cannot overflow.
  return !text.empty() && text.size() < 10 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string Lower(std::string text) {
  // Taking unsigned char keeps std::tolower defined for bytes above 0x7F, which may be negative as
  // plain char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

const char* RefusalText(SignedPackageFailure failure) {
  switch (failure) {
    case SignedPackageFailure::KeyMismatch:
      return "it was signed for another key";
    case SignedPackageFailure::BadSignature:
      return "its signature is not valid";
    default:
      return "it is damaged";
  }
}

// Written beside the file and renamed over it: the client never finds a part.
bool WriteFileWhole(const std::string& file, const std::string& bytes) {
  const std::string partial = file + ".partial";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so the loop goes on from done.
    const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (count <= 0) break;
    done += static_cast<size_t>(count);
  }
  // The data is flushed to disk before the rename, so the final name does not come to stand for
  // bytes that were still unwritten.
  const bool complete = done == bytes.size() && ::fsync(fd) == 0;
  // close comes first in the condition so that the descriptor is released whether or not the write
  // was complete; the rename is reached only when all else succeeded.
  if (::close(fd) != 0 || !complete || ::rename(partial.c_str(), file.c_str()) != 0) {
    ::unlink(partial.c_str());
    return false;
  }
  return true;
}

// Routes packages name no form of their own: gzip by its magic, else zlib.
bool LooksGzipped(const std::string& bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
         static_cast<unsigned char>(bytes[1]) == 0x8B;
}

}  // namespace

// attempt counts from 0 and so equals the number of failures so far. With URL A allowed from 0 and
// B after 2, attempts 0 and 1 use A; then both are allowed, 2 % 2 picks A and 3 % 2 picks B.
std::optional<DownloadUrl> UrlForAttempt(const std::vector<DownloadUrl>& urls, int attempt) {
  std::vector<DownloadUrl> allowed;
  std::copy_if(urls.begin(), urls.end(), std::back_inserter(allowed),
               [&](const DownloadUrl& url) { return url.onlyAfterAttempts <= attempt; });
  if (allowed.empty()) return std::nullopt;
  return allowed[static_cast<size_t>(attempt) % allowed.size()];
}

// Numbers compare by value, so "150" is newer than "99", although as text it sorts before it. When
// either side is not a plain number, any difference counts as newer.
bool IsNewerVersion(const std::string& offered, const std::string& running) {
  if (offered.empty()) return false;
  if (IsNumber(offered) && IsNumber(running)) return std::stol(offered) > std::stol(running);
  return offered != running;
}

// One download with its retries. use decides how it goes on: Failed asks for another attempt,
// while Used and Refused end the job.
struct CoreDownloads::Job {
  const char* what;
  std::vector<DownloadUrl> urls;
  std::chrono::seconds timeout;
  std::function<Outcome(const FetchResult&)> use;
  // Called when every attempt has failed.
  std::function<void()> gaveUp;
  int attempt = 0;
  std::unique_ptr<asio::steady_timer> pause;
};

CoreDownloads::CoreDownloads(asio::io_context& io, WebFetcher& fetcher, const CoreConfig& config,
                             NoticeWriter& notices, DownloadEvents events)
    : io_(io), fetcher_(fetcher), config_(config), notices_(notices), events_(std::move(events)) {}

CoreDownloads::~CoreDownloads() { Stop(); }

void CoreDownloads::TunnelUp(int socksPort) {
  socksPort_ = socksPort;
  // The exchange empties waitingForTunnel_, so a later tunnel does not start the handshake
  // downloads again.
  if (waitingForTunnel_) StartHandshakeDownloads(*std::exchange(waitingForTunnel_, std::nullopt));
  if (serverListStarted_ || config_.disableRemoteServerListFetcher || config_.remoteServerListUrls.empty() ||
      config_.remoteServerListSignaturePublicKey.empty()) {
    return;
  }
  // Stays set after a list was used or refused, so later tunnels do not fetch it again; only
  // gaveUp clears it.
  serverListStarted_ = true;
  auto job = std::make_shared<Job>();
  job->what = "the remote server list";
  job->urls = config_.remoteServerListUrls;
  job->timeout = config_.fetchRemoteServerListTimeout;
  job->use = [this](const FetchResult& result) { return UseServerList(result); };
  // A later tunnel tries again.
  job->gaveUp = [this] { serverListStarted_ = false; };
  Start(std::move(job));
}

void CoreDownloads::HandshakeDone(const HandshakeAnswer& answer) {
  // Only the first handshake counts; reconnecting does not repeat the upgrade or the routes.
  if (handshakeSeen_) return;
  handshakeSeen_ = true;
  if (socksPort_ == 0) {
    waitingForTunnel_ = answer;
    return;
  }
  StartHandshakeDownloads(answer);
}

void CoreDownloads::StartHandshakeDownloads(const HandshakeAnswer& answer) {
  // Copied because the job outlives the answer, which TunnelUp passes as a temporary.
  const std::string version = answer.upgradeClientVersion;
  if (IsNewerVersion(version, config_.clientVersion) && !config_.upgradeDownloadFilename.empty() &&
      !config_.upgradeDownloadUrls.empty()) {
    auto job = std::make_shared<Job>();
    job->what = "the upgrade";
    job->urls = config_.upgradeDownloadUrls;
    job->use = [this, version](const FetchResult& result) { return UseUpgrade(result, version); };
    Start(std::move(job));
  }
  if (config_.splitTunnelRoutesUrlFormat.empty() || config_.splitTunnelRoutesSignaturePublicKey.empty())
    return;
  const std::string region = answer.clientRegion;
  if (region.empty()) {
    notices_.Info("split tunnel: the handshake did not tell the client's region; everything is tunnelled");
    return;
  }
  std::string url = config_.splitTunnelRoutesUrlFormat;
  const size_t placeholder = url.find("%s");
  // The region is encoded so that it cannot change the structure of the URL. Only the first "%s"
  // is replaced, and a format without one is used as it is.
  if (placeholder != std::string::npos) url.replace(placeholder, 2, PercentEncodeComponent(region));
  auto job = std::make_shared<Job>();
  job->what = "the split tunnel routes";
  // The routes are signed and travel inside the tunnel, so the storage's
  // certificate adds nothing to them.
  job->urls = {DownloadUrl{url, 0, true}};
  job->timeout = config_.fetchRoutesTimeout;
  job->use = [this, region](const FetchResult& result) { return UseRoutes(result, region); };
  Start(std::move(job));
}

void CoreDownloads::Stop() {
  // Set before the jobs go, since Start, Attempt and Finished all return early once they see it.
  stopped_ = true;
  for (const std::shared_ptr<Job>& job : jobs_) {
    if (job->pause) job->pause->cancel();
  }
  jobs_.clear();
}

void CoreDownloads::Start(std::shared_ptr<Job> job) {
  if (stopped_) return;
  jobs_.push_back(job);
  Attempt(job);
}

void CoreDownloads::Attempt(const std::shared_ptr<Job>& job) {
  if (stopped_) return;
  const std::optional<DownloadUrl> url = UrlForAttempt(job->urls, job->attempt);
  // Counts as a failed attempt like any other, so after the pause a URL with a higher
  // onlyAfterAttempts may come into play.
  if (!url) return Finished(job, FetchResult{false, 0, {}, {}, {}, "no URL may be used yet"});
  FetchRequest request;
  request.url = url->url;
  request.skipVerify = url->skipVerify;
  // The port is read anew on each attempt, so a retry after a reconnect goes through the current
  // tunnel. The socks5h scheme leaves the host name for the proxy to resolve.
  request.proxy = "socks5h://127.0.0.1:" + std::to_string(socksPort_);
  request.proxyName = "the tunnel";
  request.timeout = job->timeout;
  request.maxResponseBytes = kMaxPackageBytes;
  std::weak_ptr<Job> weak = job;
  fetcher_.Fetch(std::move(request), [this, weak](FetchResult result) {
    // The result is handled in a handler of its own on io_, not inside the fetcher's callback.
    // Once Stop has cleared jobs_, the lock finds no job and the result is dropped.
    asio::post(io_, [this, weak, result = std::move(result)] {
      if (const std::shared_ptr<Job> job = weak.lock()) Finished(job, result);
    });
  });
}

void CoreDownloads::Finished(const std::shared_ptr<Job>& job, const FetchResult& result) {
  if (stopped_) return;
  Outcome outcome = Outcome::Failed;
  if (!result.answered) {
    notices_.Info(std::string("cannot fetch ") + job->what + ": " + PrintableText(result.error));
  } else if (result.status != 200) {
    notices_.Info(std::string("cannot fetch ") + job->what + ": status " + std::to_string(result.status));
  } else {
    outcome = job->use(result);
  }
  // The increment happens only for Failed. The fourth failure makes attempt 4, which is no longer
  // below kAttempts, and the job gives up.
  if (outcome == Outcome::Failed && ++job->attempt < kAttempts) {
    job->pause = std::make_unique<asio::steady_timer>(io_, kRetryPause);
    std::weak_ptr<Job> weak = job;
    job->pause->async_wait([this, weak](std::error_code error) {
      // A wait that expired just before Stop arrives without an error, so the weak pointer is
      // needed besides the error check.
      if (const std::shared_ptr<Job> job = weak.lock(); job && !error) Attempt(job);
    });
    return;
  }
  if (outcome == Outcome::Failed && job->gaveUp) job->gaveUp();
  // job is the caller's own shared_ptr, not an element of jobs_, so the reference stays valid
  // while the list is changed.
  jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
}

CoreDownloads::Outcome CoreDownloads::UseServerList(const FetchResult& result) {
  std::string payload;
  const SignedPackageCheck check =
      CheckSignedPackage(config_.remoteServerListSignaturePublicKey, result.body, false, payload);
  // The payload is used only after this check. A refused package is not fetched again, as Refused
  // ends the job.
  if (!check.Genuine()) {
    notices_.Info(std::string("the remote server list is not used: ") + RefusalText(check.failure));
    return Outcome::Refused;
  }
  std::vector<std::string> problems;
  bool written = false;
  std::vector<ServerEntry> added =
      RemoteServerStore(config_.dataStoreDirectory).Add(payload, problems, written);
  for (const std::string& problem : problems) notices_.Info("remote server list: " + problem);
  if (!written) notices_.Info("the remote servers could not be kept in the data store");
  notices_.Info("remote server list: " + std::to_string(added.size()) + " new servers");
  // Only servers that were new to the store are passed on. The vector is moved away here, so its
  // size had to be reported before.
  if (!added.empty() && events_.serversFound) events_.serversFound(std::move(added));
  return Outcome::Used;
}

CoreDownloads::Outcome CoreDownloads::UseUpgrade(const FetchResult& result, const std::string& version) {
  // The storage names the version of the package it holds; another one than
  // offered is not the upgrade (an old package left behind, or a newer one the
  // server does not know of yet).
  const std::string& header = config_.upgradeDownloadClientVersionHeader;
  if (!header.empty()) {
    // Looked up in lower case, so the keys of headers must be lower case too.
    const auto found = result.headers.find(Lower(header));
    const std::string stored = found == result.headers.end() ? "" : found->second;
    // A missing header reads as an empty version. That always differs here, because an empty
    // offered version starts no upgrade job.
    if (stored != version) {
      notices_.Info("the stored upgrade is version \"" + PrintableText(stored) + "\", not the offered \"" +
                    PrintableText(version) + "\"");
      // Failed and not Refused, so that a later attempt may reach a URL that holds the offered
      // version.
      return Outcome::Failed;
    }
  }
  if (!WriteFileWhole(config_.upgradeDownloadFilename, result.body)) {
    notices_.Info("the upgrade could not be written to " + config_.upgradeDownloadFilename);
    // A new download would not cure a file that cannot be written, so the job ends here.
    return Outcome::Refused;
  }
  Json::Value data;
  data[coreprotocol::kFilenameMember] = config_.upgradeDownloadFilename;
  notices_.Notice(coreprotocol::kClientUpgradeDownloadedNotice, data);
  return Outcome::Used;
}

CoreDownloads::Outcome CoreDownloads::UseRoutes(const FetchResult& result, const std::string& region) {
  std::string payload;
  // The form is taken from the first two bytes because the check has to be told how to inflate the
  // package.
  const SignedPackageCheck check = CheckSignedPackage(config_.splitTunnelRoutesSignaturePublicKey,
                                                      result.body, LooksGzipped(result.body), payload);
  if (!check.Genuine()) {
    notices_.Info(std::string("the split tunnel routes are not used, everything is tunnelled: ") +
                  RefusalText(check.failure));
    return Outcome::Refused;
  }
  std::vector<std::string> problems;
  // Lines reported as problems go out as notices and do not stop the job; the resulting table is
  // handed on all the same.
  RouteTable routes = RouteTable::Parse(payload, problems);
  for (const std::string& problem : problems) notices_.Info("split tunnel: " + problem);
  Json::Value data;
  data[coreprotocol::kRegionMember] = region;
  // The client is told the region before the routes are handed over.
  notices_.Notice(coreprotocol::kSplitTunnelRegionNotice, data);
  if (events_.routesFound) events_.routesFound(std::move(routes));
  return Outcome::Used;
}

}  // namespace tunnelcore
