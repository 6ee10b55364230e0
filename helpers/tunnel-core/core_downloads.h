#pragma once
// What the program fetches through its own tunnel once it is up: the signed
// remote server list (its servers join the data store and the servers to try),
// the upgrade the handshake offers (written to the configured file for the
// client to check and apply) and the signed routes of the client's own region
// for split tunnelling. Each goes through the local SOCKS port; a fetch that
// fails is tried again a few times, the URLs taken in turn as their
// "OnlyAfterAttempts" allow. A package that does not verify is not used.
//
// Everything here runs on the io_context's thread; the fetches run on the
// fetcher's and come back through the io_context.

#include <asio.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/server_entry.h"
#include "helpers/tunnel-core/core_config.h"
#include "helpers/tunnel-core/handshake.h"
#include "helpers/tunnel-core/route_table.h"
#include "helpers/tunnel-core/web_fetcher.h"

namespace tunnelcore {

class NoticeWriter;

// The URL of the attempt (counted from 0) among those its count allows, taken
// in turn; nullopt when none is allowed yet.
std::optional<DownloadUrl> UrlForAttempt(const std::vector<DownloadUrl>& urls, int attempt);

// True when the offered version is newer than the running one: by number when
// both are numbers, else whenever they differ.
bool IsNewerVersion(const std::string& offered, const std::string& running);

struct DownloadEvents {
  // Servers of a verified remote list that the data store did not hold yet.
  std::function<void(std::vector<ServerEntry>)> serversFound;
  // The verified routes of the client's region.
  std::function<void(RouteTable)> routesFound;
};

class CoreDownloads {
 public:
  // Nothing is owned; all outlive this object.
  CoreDownloads(asio::io_context& io, WebFetcher& fetcher, const CoreConfig& config, NoticeWriter& notices,
                DownloadEvents events);
  CoreDownloads(const CoreDownloads&) = delete;
  CoreDownloads& operator=(const CoreDownloads&) = delete;
  ~CoreDownloads();

  // The tunnel is up and the local SOCKS port listens: starts the remote server
  // list, once per run until one has been used.
  void TunnelUp(int socksPort);
  // The handshake answered: starts the offered upgrade and the routes, once
  // per run each; they wait for TunnelUp when it has not come yet, since they
  // go through the SOCKS port it names.
  void HandshakeDone(const HandshakeAnswer& answer);
  // Nothing more is fetched or reported.
  void Stop();

 private:
  struct Job;
  enum class Outcome { Used, Refused, Failed };

  void StartHandshakeDownloads(const HandshakeAnswer& answer);
  void Start(std::shared_ptr<Job> job);
  void Attempt(const std::shared_ptr<Job>& job);
  void Finished(const std::shared_ptr<Job>& job, const FetchResult& result);
  Outcome UseServerList(const FetchResult& result);
  Outcome UseUpgrade(const FetchResult& result, const std::string& version);
  Outcome UseRoutes(const FetchResult& result, const std::string& region);

  asio::io_context& io_;
  WebFetcher& fetcher_;
  const CoreConfig& config_;
  NoticeWriter& notices_;
  DownloadEvents events_;
  int socksPort_ = 0;
  bool serverListStarted_ = false;
  bool handshakeSeen_ = false;
  std::optional<HandshakeAnswer> waitingForTunnel_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Job>> jobs_;
};

}  // namespace tunnelcore
