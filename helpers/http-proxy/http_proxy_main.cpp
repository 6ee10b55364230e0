// tovrane3-http-proxy: the local HTTP proxy the client runs beside the VPN.
//
//   tovrane3-http-proxy proxyPort=PORT [tovraneStats=true] [logLevel=1]
//                       [disableLocalInterface=true] [proxyAddress=127.0.0.1]
//
// Serves HTTP proxy requests (absolute http:// URIs and CONNECT) on 127.0.0.1
// at the port, connecting straight to each destination, and with tovraneStats
// writes the statistics records on standard output (stats_records.h). Ends on
// SIGINT or SIGTERM, and when the client that reads its output has gone. Exit
// codes: common/http_proxy_protocol.h.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http_proxy_protocol.h"
#include "helpers/http-proxy/http_proxy_options.h"
#include "helpers/http-proxy/stats_records.h"
#include "helpers/proxy-engine/client_watcher.h"
#include "helpers/proxy-engine/direct_dialer.h"
#include "helpers/proxy-engine/proxy_listener.h"

namespace httpproxy {
namespace {

namespace protocol = httpproxyprotocol;

// The client drains the pipe only every 100 ms, and a blocked write would hold
// up every connection: a larger pipe rides out a burst of short requests.
constexpr int kOutputPipeBytes = 1024 * 1024;

int Run(const HttpProxyOptions& options) {
  asio::io_context io(1);
  proxyengine::DirectDialer dialer(io);
  StatsRecords records(io, STDOUT_FILENO, options.writeDebug);
  if (options.writeStats) ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kOutputPipeBytes);

  proxyengine::ProxyListenerOptions listenerOptions;
  listenerOptions.protocol = proxyengine::ProxyProtocol::Http;
  listenerOptions.port = options.port;
  listenerOptions.dialer = &dialer;
  if (options.writeStats) listenerOptions.observer = &records;
  std::error_code error;
  std::unique_ptr<proxyengine::ProxyListener> listener =
      proxyengine::ProxyListener::Open(io, listenerOptions, error);
  if (!listener) {
    const std::string message =
        "cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + error.message();
    records.Debug(message);
    std::fprintf(stderr, "tovrane3-http-proxy: %s\n", message.c_str());
    return protocol::kExitCannotListen;
  }
  listener->Start();
  records.Debug("listening on 127.0.0.1:" + std::to_string(listener->Port()));

  asio::signal_set signals(io, SIGINT, SIGTERM);
  proxyengine::ClientWatcher clientWatcher(io);
  const auto stop = [&](const char* why) {
    records.Debug(why);
    signals.cancel();
    clientWatcher.Stop();
    listener->Close();
    records.Flush();
    io.stop();
  };
  signals.async_wait([&](std::error_code signalError, int) {
    if (!signalError) stop("stopping on a signal");
  });
  clientWatcher.Start([&] { stop("the client has gone; stopping"); });
  io.run();
  return protocol::kExitStopped;
}

}  // namespace
}  // namespace httpproxy

int main(int argc, char** argv) {
  // A client or origin that goes away must give an error, not end the program.
  signal(SIGPIPE, SIG_IGN);
  // The relayed chunks are made and freed all the time; kept in the heap, they
  // cost no page faults of fresh mappings.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  std::string error;
  const std::optional<httpproxy::HttpProxyOptions> options =
      httpproxy::ParseHttpProxyOptions(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::fprintf(
        stderr,
        "tovrane3-http-proxy: %s\nusage: tovrane3-http-proxy proxyPort=PORT [tovraneStats=true|false] "
        "[logLevel=N] [disableLocalInterface=true|false] [proxyAddress=127.0.0.1]\n",
        error.c_str());
    return httpproxyprotocol::kExitBadOptions;
  }
  return httpproxy::Run(*options);
}
