/*
 * Runs the program on one io_context: Run builds either the URL proxy or the tunnel with its
 * dialers, opens the local ports, starts the threads and serves events until Shutdown stops the
 * loop and TearDown ends what is left. A new session goes through TunnelUp, a handshake where one
 * is due, and Announce. Its generation number travels along, so that an answer for a lost session
 * cannot announce a later one. The handshake's result is posted to the io_context, which lets the
 * state here go without a lock.
 */
#include "helpers/tunnel-core/tunnel_core.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "helpers/tunnel-core/handshake.h"
#include "helpers/tunnel-core/printable_text.h"
#include "helpers/tunnel-core/server_choice.h"

namespace tunnelcore {
namespace {

using proxyengine::ProxyListener;
using proxyengine::ProxyListenerOptions;
using proxyengine::ProxyProtocol;

// The client waits 2 s after its break before it kills the program; the
// threads get most of that to end cleanly.
constexpr auto kThreadStopTime = std::chrono::milliseconds(1500);

// Blocks the stop signals in this thread while it lives, so that threads started
// meanwhile inherit the mask: the signals then reach only the main thread, and
// never interrupt a wait inside libssh or libcurl.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, &previous_);
  }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;
  // Puts the saved mask back instead of unblocking both signals, so one that was blocked before
  // stays blocked.
  ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

// Gives nullopt both when no URL is set and when the URL cannot be parsed; Run tells the two apart
// by looking at the URL again.
std::optional<UpstreamProxy> UpstreamProxyOf(const CoreConfig& config, NoticeWriter& notices) {
  if (config.upstreamProxyUrl.empty()) return std::nullopt;
  std::string error;
  std::optional<UpstreamProxy> proxy = ParseUpstreamProxyUrl(config.upstreamProxyUrl, error);
  if (proxy) proxy->bypass = ProxyBypassList(config.upstreamProxyBypass);
  if (!proxy) {
    Json::Value data;
    data[coreprotocol::kMessageMember] = error;
    notices.Notice(coreprotocol::kUpstreamProxyErrorNotice, data);
  }
  return proxy;
}

}  // namespace

TunnelCore::TunnelCore(CoreConfig config, std::vector<ServerEntry> servers, std::set<std::string> regions,
                       bool urlProxyRun, NoticeWriter& notices)
    : config_(std::move(config)),
      servers_(std::move(servers)),
      urlProxyRun_(urlProxyRun),
      notices_(notices),
      regions_(std::move(regions)),
      clientSessionId_(NewClientSessionId()) {}

TunnelCore::~TunnelCore() = default;

int TunnelCore::Run() {
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  // Shutdown cancels this wait, and the handler then runs with an error, which must not count as a
  // signal.
  signals_.async_wait([this](std::error_code error, int) {
    if (!error) Shutdown(coreprotocol::kExitStopped);
  });
  clientWatcher_.Start([this] { ClientGone(); });
  const std::optional<UpstreamProxy> upstreamProxy = UpstreamProxyOf(config_, notices_);
  // A proxy that was asked for but cannot be understood ends the run; going on would connect
  // without it. No thread has been started yet, so there is nothing to tear down.
  if (!config_.upstreamProxyUrl.empty() && !upstreamProxy) return coreprotocol::kExitBadConfiguration;

  // Each kind of run leaves the other's members null, which is why the later steps test tunnel_,
  // downloads_, socks_ and urlProxy_ before using them.
  if (urlProxyRun_) {
    urlProxy_ = std::make_unique<UrlProxy>(io_, fetcher_, upstreamProxy, config_.originServerTimeout);
  } else {
    SshTunnelSettings settings;
    settings.servers = servers_;
    settings.upstreamProxy = upstreamProxy;
    settings.connectTimeout = config_.tunnelConnectTimeout;
    settings.establishTimeout = config_.establishTunnelTimeout;
    settings.dialTimeout = config_.portForwardDialTimeout;
    settings.dataStoreDirectory = config_.dataStoreDirectory.string();
    // The observer base is private, so the conversion has to be made inside the class;
    // std::make_unique could not do it.
    ISshTunnelObserver& observer = *this;
    tunnel_ = std::make_unique<SshTunnel>(io_, std::move(settings), observer, notices_);
    dialer_ = std::make_unique<TunnelDialer>(io_, *tunnel_);
    splitDialer_ =
        std::make_unique<SplitTunnelDialer>(io_, *dialer_, notices_, config_.portForwardDialTimeout);
    DownloadEvents events;
    events.serversFound = [this](std::vector<ServerEntry> found) { ServersFound(std::move(found)); };
    events.routesFound = [this](RouteTable routes) { splitDialer_->SetRoutes(std::move(routes)); };
    downloads_ = std::make_unique<CoreDownloads>(io_, fetcher_, config_, notices_, std::move(events));
  }
  // The ports come before the threads, so a port that cannot be had ends the run before any
  // session is tried.
  if (!OpenPorts()) {
    TearDown();
    return exitCode_;
  }
  StartThreads();
  io_.run();
  TearDown();
  return exitCode_;
}

bool TunnelCore::OpenPorts() {
  if (!urlProxyRun_) {
    ProxyListenerOptions socks;
    socks.protocol = ProxyProtocol::Socks5;
    socks.dialer = splitDialer_.get();
    if (!OpenPort(socks_, socks, config_.localSocksProxyPort, config_.preferredSocksProxyPort,
                  coreprotocol::kSocksProxyPortInUseNotice))
      return false;
  }
  // One of the two pointers below is null in each run: the dialer in the URL-proxy run, the
  // origin-form handler in the tunnel run.
  ProxyListenerOptions http;
  http.protocol = ProxyProtocol::Http;
  http.dialer = splitDialer_.get();
  http.originFormHandler = urlProxy_.get();
  if (!OpenPort(http_, http, config_.localHttpProxyPort, config_.preferredHttpProxyPort,
                coreprotocol::kHttpProxyPortInUseNotice))
    return false;
  // Told only once both ports are held: if the HTTP port fails, no notice has named a SOCKS port
  // that is about to close.
  if (socks_) notices_.Port(coreprotocol::kListeningSocksProxyPortNotice, socks_->Port());
  notices_.Port(coreprotocol::kListeningHttpProxyPortNotice, http_->Port());
  if (socks_) socks_->Start();
  http_->Start();
  return true;
}

// A configured port is the only one tried. With configured 0 and preferred 1080, 1080 is tried
// first and then 0, which lets the system pick; with configured 8080 the preferred port is
// ignored.
bool TunnelCore::OpenPort(std::unique_ptr<ProxyListener>& listener, ProxyListenerOptions options,
                          int configuredPort, int preferredPort, const char* inUseNotice) {
  std::error_code error;
  if (configuredPort == 0 && preferredPort != 0) {
    // The port of the last run keeps the programs pointed at it working; when
    // another program has it now, any free port will do.
    options.port = static_cast<uint16_t>(preferredPort);
    listener = ProxyListener::Open(io_, options, error);
    if (listener) return true;
  }
  options.port = static_cast<uint16_t>(configuredPort);
  listener = ProxyListener::Open(io_, options, error);
  if (listener) return true;
  if (configuredPort != 0) {
    // Any reason the configured port cannot be had (taken, or privileged) is
    // the client's "port in use": another port would not be the one it asked for.
    notices_.Port(inUseNotice, configuredPort);
    exitCode_ = coreprotocol::kExitPortInUse;
  } else {
    notices_.Error("cannot listen on 127.0.0.1: " + error.message());
    exitCode_ = coreprotocol::kExitFailed;
  }
  return false;
}

void TunnelCore::StartThreads() {
  const StopSignalsBlocked blocked;
  fetcher_.Start();
  if (tunnel_) tunnel_->Start();
}

void TunnelCore::ClientGone() {
  if (stopping_) return;
  notices_.Info("the client has gone; stopping");
  Shutdown(coreprotocol::kExitStopped);
}

// Only the first call acts. The plain stop code is not stored, so it cannot replace a failure code
// that is already set.
void TunnelCore::Shutdown(int exitCode) {
  if (stopping_) return;
  stopping_ = true;
  if (exitCode != coreprotocol::kExitStopped) exitCode_ = exitCode;
  signals_.cancel();
  clientWatcher_.Stop();
  if (socks_) socks_->Close();
  if (http_) http_->Close();
  if (downloads_) downloads_->Stop();
  if (tunnel_) tunnel_->Stop();
  fetcher_.Stop();
  io_.stop();
}

// Also reached without Shutdown, when a port could not be opened, so it repeats the stops itself.
void TunnelCore::TearDown() {
  stopping_ = true;
  if (downloads_) downloads_->Stop();
  if (tunnel_) tunnel_->Stop();
  fetcher_.Stop();
  // One deadline covers both joins: if the tunnel's thread takes 1,000 ms, the fetcher's gets the
  // remaining 500. The first join may use up all the time, hence the floor of 0 for the second.
  const auto deadline = std::chrono::steady_clock::now() + kThreadStopTime;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  const bool tunnelEnded = !tunnel_ || tunnel_->Join(left());
  if (!tunnelEnded || !fetcher_.Join(std::max(left(), std::chrono::milliseconds(0)))) {
    // A thread stuck in a name lookup cannot be interrupted; leaving now keeps
    // the promise to exit quickly, and the system closes every socket.
    std::fflush(stdout);
    // Skips destructors and the flushing of stdio, which is why standard output is flushed first.
    _exit(exitCode_);
  }
  socks_.reset();
  http_.reset();
  if (urlProxy_) urlProxy_->DropWaiting();
  if (dialer_) dialer_->DropPendingDials();
  // Lets the connections just ended run their last handlers and let go.
  io_.restart();
  // A stopped io_context runs nothing until it is restarted; poll then runs what is ready without
  // waiting. A handshake answer still queued returns at once, because stopping_ is set.
  io_.poll();
}

void TunnelCore::TunnelUp(uint64_t generation, const ServerEntry& server) {
  currentGeneration_ = generation;
  currentServer_ = server;
  // One successful handshake serves the whole run, so later sessions are announced straight away.
  if (config_.disableApi || handshakeDone_) return Announce(generation);
  const std::string whyNot = WhyNoHandshake(server);
  if (!whyNot.empty()) {
    notices_.Info("no handshake: " + whyNot);
    return Announce(generation);
  }
  // The announcement waits for the answer or the failure. If the session is lost meanwhile, the
  // next one sends a handshake of its own.
  fetcher_.Fetch(HandshakeRequest(server, config_, clientSessionId_, socks_->Port()),
                 [this, generation](FetchResult result) {
                   asio::post(io_, [this, generation, result = std::move(result)] {
                     HandshakeDone(generation, result);
                   });
                 });
}

void TunnelCore::HandshakeDone(uint64_t generation, const FetchResult& result) {
  if (stopping_) return;
  if (result.answered && result.status == 200) {
    // Set on success only, so after a failure the next session tries again.
    handshakeDone_ = true;
    const HandshakeAnswer answer = ParseHandshakeAnswer(result.body);
    for (const std::string& url : answer.homepages) {
      // Answers to two overlapping handshakes may name the same page; each URL is told once a run.
      if (!homepages_.insert(url).second) continue;
      Json::Value data;
      data[coreprotocol::kUrlMember] = url;
      notices_.Notice(coreprotocol::kHomepageNotice, data);
    }
    downloads_->HandshakeDone(answer);
  } else {
    // The tunnel works without it; only the home pages are missing then.
    notices_.Info("the handshake failed: " + (result.answered ? "status " + std::to_string(result.status)
                                                              : PrintableText(result.error)));
  }
  // Say session 1 is lost during its handshake and session 2 comes up: the answer for 1 still
  // brings its home pages, but 1 is not 2, so nothing is announced until the answer for 2.
  if (generation == currentGeneration_) Announce(generation);
}

// Both callers pass the current generation, so currentServer_ is the server that belongs to it.
void TunnelCore::Announce(uint64_t generation) {
  if (stopping_ || announcedGeneration_ == generation) return;
  announcedGeneration_ = generation;
  Json::Value data;
  data[coreprotocol::kCountMember] = 1;
  data[coreprotocol::kServerAddressMember] = currentServer_.ipAddress;
  notices_.Notice(coreprotocol::kTunnelsNotice, data);
  AnnounceRegions();
  downloads_->TunnelUp(socks_->Port());
}

void TunnelCore::AnnounceRegions() {
  // Before the first announcement the optional is empty and differs from every set, so even an
  // empty list of regions is told once.
  if (stopping_ || announcedRegions_ == regions_) return;
  announcedRegions_ = regions_;
  Json::Value data;
  Json::Value& regions = data[coreprotocol::kRegionsMember] = Json::Value(Json::arrayValue);
  for (const std::string& region : regions_) regions.append(region);
  notices_.Notice(coreprotocol::kAvailableEgressRegionsNotice, data);
}

void TunnelCore::ServersFound(std::vector<ServerEntry> servers) {
  std::vector<ServerEntry> usable;
  for (ServerEntry& server : servers) {
    if (!UnusableReason(server).empty()) continue;
    // The region is noted before the egress filter: with egress region "CA", a usable "US" server
    // adds "US" to the regions but is not given to the tunnel.
    if (!server.region.empty()) regions_.insert(server.region);
    if (config_.egressRegion.empty() || server.region == config_.egressRegion)
      usable.push_back(std::move(server));
  }
  if (!usable.empty()) tunnel_->AddServers(std::move(usable));
  // Announced with the tunnel when it is not up now.
  if (announcedGeneration_ != 0) AnnounceRegions();
}

void TunnelCore::TunnelDown(uint64_t generation) {
  // With 0 here, a handshake answer that comes after the loss matches no generation and announces
  // nothing.
  if (currentGeneration_ == generation) currentGeneration_ = 0;
  // A session lost before it was announced goes without a notice, so a count of 0 always follows a
  // count of 1.
  if (announcedGeneration_ != generation) return;
  announcedGeneration_ = 0;
  Json::Value data;
  data[coreprotocol::kCountMember] = 0;
  notices_.Notice(coreprotocol::kTunnelsNotice, data);
}

void TunnelCore::OnTunnelUp(uint64_t generation, const ServerEntry& server) { TunnelUp(generation, server); }

void TunnelCore::OnTunnelDown(uint64_t generation) { TunnelDown(generation); }

void TunnelCore::OnGaveUp(const std::string& reason) {
  notices_.Error(reason);
  Shutdown(coreprotocol::kExitFailed);
}

// The channel events use dialer_ unchecked: they come from the tunnel, which Run makes together
// with the dialer and starts later. The dialer finds the stream by id and copes with ids it no
// longer knows.
void TunnelCore::OnChannelOpened(uint64_t id) { dialer_->ChannelOpened(id); }

void TunnelCore::OnChannelFailed(uint64_t id, std::error_code error) { dialer_->ChannelFailed(id, error); }

void TunnelCore::OnChannelData(uint64_t id, std::string bytes) { dialer_->ChannelData(id, std::move(bytes)); }

void TunnelCore::OnChannelWritten(uint64_t id, size_t bytes) { dialer_->ChannelWritten(id, bytes); }

void TunnelCore::OnChannelEof(uint64_t id) { dialer_->ChannelEof(id); }

void TunnelCore::OnChannelClosed(uint64_t id, std::error_code error) { dialer_->ChannelClosed(id, error); }

}  // namespace tunnelcore
