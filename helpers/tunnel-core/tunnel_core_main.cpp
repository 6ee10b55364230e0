// tovrane3-tunnel-core: the tunnel-core program the client runs as a child.
//
//   tovrane3-tunnel-core --config FILE [--serverList FILE]
//
// Serves local SOCKS5 and HTTP proxies on 127.0.0.1 whose connections travel
// through an SSH tunnel to a server of the list (or, when the configuration's
// "TargetServerEntry" has no address, serves the URL proxy alone), and prints
// its notices on standard output, one JSON object a line. Ends on SIGINT or
// SIGTERM. Exit codes: common/tunnel_core_protocol.h.

#include <curl/curl.h>
#include <libssh/libssh.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <string>

#include "common/tunnel_core_protocol.h"
#include "helpers/proxy-engine/peer_owner.h"
#include "helpers/tunnel-core/core_config.h"
#include "helpers/tunnel-core/notice_writer.h"
#include "helpers/tunnel-core/remote_servers.h"
#include "helpers/tunnel-core/server_choice.h"
#include "helpers/tunnel-core/tunnel_core.h"

namespace tunnelcore {
namespace {

struct CommandLine {
  std::string configFile;
  std::optional<std::string> serverListFile;
};

std::optional<CommandLine> ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], coreprotocol::kConfigOption) == 0) {
      line.configFile = argv[i + 1];
    } else if (std::strcmp(argv[i], coreprotocol::kServerListOption) == 0) {
      line.serverListFile = argv[i + 1];
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || line.configFile.empty()) return std::nullopt;
  return line;
}

// True when the configuration asks for the URL proxy alone: a target entry
// without an address.
bool IsUrlProxyRun(const CoreConfig& config, std::optional<ServerEntry>& target, NoticeWriter& notices) {
  if (!config.targetServerEntry) return false;
  if (config.targetServerEntry->empty()) return true;
  std::string error;
  target = DecodeServerEntryLine(*config.targetServerEntry, error);
  if (!target) throw std::runtime_error("configuration member \"TargetServerEntry\": " + error);
  if (target->ipAddress.empty()) return true;
  notices.Info("using the target server entry " + target->ipAddress);
  return false;
}

struct ServersToTry {
  std::vector<ServerEntry> ordered;
  std::set<std::string> regions;
};

// The target alone, or the server list file's entries followed by those the
// remote lists brought earlier.
ServersToTry ChooseServers(const CommandLine& line, const CoreConfig& config,
                           const std::optional<ServerEntry>& target, NoticeWriter& notices) {
  std::vector<ServerEntry> entries;
  std::vector<std::string> problems;
  if (target) {
    entries.push_back(*target);
  } else if (line.serverListFile) {
    entries = DecodeServerList(ReadWholeFile(*line.serverListFile), problems);
    for (ServerEntry& entry : RemoteServerStore(config.dataStoreDirectory).Read(problems)) {
      entries.push_back(std::move(entry));
    }
  }
  for (const std::string& problem : problems) notices.Info(problem);
  ServersToTry servers;
  for (const ServerEntry& entry : entries) {
    if (UnusableReason(entry).empty() && !entry.region.empty()) servers.regions.insert(entry.region);
  }
  std::vector<std::string> skipped;
  servers.ordered =
      OrderServers(entries, config.egressRegion, LastServerStore(config.dataStoreDirectory).Read(), skipped);
  for (const std::string& reason : skipped) notices.Info(reason);
  return servers;
}

// Every relayed connection holds a descriptor or two, and the usual soft limit
// of 1,024 would lock new ones out long before the system's hard limit.
// 0 or the error.
int RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  if (limit.rlim_cur == limit.rlim_max) return 0;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : errno;
}

int Main(int argc, char** argv) {
  NoticeWriter notices;
  if (const int error = RaiseOpenFileLimit()) {
    notices.Info(std::string("cannot raise the open-file limit: ") + std::strerror(error));
  }
  if (!proxyengine::PeerOwnersCanBeTold()) {
    notices.Info(
        "this system does not tell who owns a local connection (no socket diagnostics): "
        "the proxy ports refuse every client");
  }
  const std::optional<CommandLine> line = ParseCommandLine(argc, argv);
  if (!line) {
    notices.Error("usage: tovrane3-tunnel-core --config FILE [--serverList FILE]");
    return coreprotocol::kExitBadConfiguration;
  }
  CoreConfig config;
  std::optional<ServerEntry> target;
  ServersToTry servers;
  bool urlProxyRun = false;
  try {
    config = LoadCoreConfig(line->configFile);
    urlProxyRun = IsUrlProxyRun(config, target, notices);
    if (!urlProxyRun) servers = ChooseServers(*line, config, target, notices);
  } catch (const std::exception& error) {
    notices.Error(error.what());
    return coreprotocol::kExitBadConfiguration;
  }
  if (!urlProxyRun && servers.ordered.empty()) {
    notices.Error("there is no usable server to make a tunnel to");
    return coreprotocol::kExitFailed;
  }
  TunnelCore core(std::move(config), std::move(servers.ordered), std::move(servers.regions), urlProxyRun,
                  notices);
  return core.Run();
}

}  // namespace
}  // namespace tunnelcore

int main(int argc, char** argv) {
  // A client or server that goes away must give an error, not end the program.
  signal(SIGPIPE, SIG_IGN);
  // The relayed chunks (up to a few hundred KiB each) are made and freed all the
  // time; kept in the heap, they cost no page faults of fresh mappings.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  ssh_init();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int code = tunnelcore::Main(argc, argv);
  curl_global_cleanup();
  ssh_finalize();
  return code;
}
