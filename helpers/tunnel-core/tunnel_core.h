#pragma once
// The program's run: the local proxy ports, the tunnel behind them (or, in the
// URL-proxy run, the URL proxy alone), the handshake and the notices about all
// of it, until a stop signal or a failure it cannot get past.

#include <asio.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/tunnel_core_protocol.h"
#include "helpers/proxy-engine/client_watcher.h"
#include "helpers/proxy-engine/proxy_listener.h"
#include "helpers/tunnel-core/core_config.h"
#include "helpers/tunnel-core/core_downloads.h"
#include "helpers/tunnel-core/notice_writer.h"
#include "helpers/tunnel-core/split_tunnel_dialer.h"
#include "helpers/tunnel-core/ssh_tunnel.h"
#include "helpers/tunnel-core/tunnel_dialer.h"
#include "helpers/tunnel-core/url_proxy.h"
#include "helpers/tunnel-core/web_fetcher.h"

namespace tunnelcore {

// Lives on the main thread, which runs its io_context.
class TunnelCore final : private ISshTunnelObserver {
 public:
  // `servers` are the usable ones in the order to try; empty in the URL-proxy run.
  // `regions` are those of every usable server known, whatever the egress region.
  TunnelCore(CoreConfig config, std::vector<ServerEntry> servers, std::set<std::string> regions,
             bool urlProxyRun, NoticeWriter& notices);
  TunnelCore(const TunnelCore&) = delete;
  TunnelCore& operator=(const TunnelCore&) = delete;
  ~TunnelCore() override;

  // Runs until SIGINT or SIGTERM, or until the client has gone (coreprotocol::kExitStopped),
  // or a failure; the exit code.
  int Run();

 private:
  bool OpenPorts();
  bool OpenPort(std::unique_ptr<proxyengine::ProxyListener>& listener,
                proxyengine::ProxyListenerOptions options, int configuredPort, int preferredPort,
                const char* inUseNotice);
  void StartThreads();
  void ClientGone();
  void Shutdown(int exitCode);
  void TearDown();

  void TunnelUp(uint64_t generation, const ServerEntry& server);
  void HandshakeDone(uint64_t generation, const FetchResult& result);
  void Announce(uint64_t generation);
  void TunnelDown(uint64_t generation);
  void AnnounceRegions();
  void ServersFound(std::vector<ServerEntry> servers);

  // ISshTunnelObserver.
  void OnTunnelUp(uint64_t generation, const ServerEntry& server) override;
  void OnTunnelDown(uint64_t generation) override;
  void OnGaveUp(const std::string& reason) override;
  void OnChannelOpened(uint64_t id) override;
  void OnChannelFailed(uint64_t id, std::error_code error) override;
  void OnChannelData(uint64_t id, std::string bytes) override;
  void OnChannelWritten(uint64_t id, size_t bytes) override;
  void OnChannelEof(uint64_t id) override;
  void OnChannelClosed(uint64_t id, std::error_code error) override;

  CoreConfig config_;
  std::vector<ServerEntry> servers_;
  const bool urlProxyRun_;
  NoticeWriter& notices_;
  int exitCode_ = coreprotocol::kExitStopped;
  // Set once the run ends: nothing more is announced then.
  bool stopping_ = false;

  // Destroyed after the io_context, whose handlers may still hold streams of
  // the dialer; the tunnel lets go of its timers and socket when it stops.
  WebFetcher fetcher_;
  std::unique_ptr<SshTunnel> tunnel_;
  std::unique_ptr<TunnelDialer> dialer_;
  // What the local proxies dial through: the tunnel, or directly for the
  // split tunnel's routes.
  std::unique_ptr<SplitTunnelDialer> splitDialer_;
  std::unique_ptr<UrlProxy> urlProxy_;
  asio::io_context io_{1};
  asio::signal_set signals_{io_};
  proxyengine::ClientWatcher clientWatcher_{io_};
  std::unique_ptr<proxyengine::ProxyListener> socks_;
  std::unique_ptr<proxyengine::ProxyListener> http_;
  std::unique_ptr<CoreDownloads> downloads_;

  // The tunnel as the notices have told it (io_context's thread).
  uint64_t currentGeneration_ = 0;
  // The server of the current generation's tunnel.
  ServerEntry currentServer_;
  uint64_t announcedGeneration_ = 0;
  bool handshakeDone_ = false;
  std::set<std::string> homepages_;
  std::set<std::string> regions_;
  // The regions last announced; nullopt before the first announcement.
  std::optional<std::set<std::string>> announcedRegions_;
  const std::string clientSessionId_;
};

}  // namespace tunnelcore
