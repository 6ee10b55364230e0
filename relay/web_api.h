#pragma once
// The relay's HTTPS web API, as a network server answers a client:
//   GET  /handshake  the session's configuration, as a "Config: " line
//   GET  /connected  {"connected_timestamp": the time now}
//   POST /status     takes the JSON statistics body
//   GET  /whoami     {"address": the sender's address as seen here, "tunneled":
//                    whether it came through one of this relay's SSH forwards,
//                    "requested_host": the host that forward was asked for}
// Every request must carry the configured server_secret; any other gets 403,
// and its request log line shows none of its query's values.
// Each accepted request is recorded as one compact JSON line:
//   {"endpoint": name, "query": {parameter: [values...]}, "body": JSON body}
// with the secret left out. Handlers run on the HTTP server's threads.

#include "relay/line_file.h"
#include "relay/relay_config.h"
#include "relay/request_log.h"

namespace httplib {
class Server;
}

class WebApi {
 public:
  // Nothing is owned; everything outlives the server.
  WebApi(const RelayConfig& config, RequestLog& requestLog, LineFile& records)
      : config_(config), requestLog_(requestLog), records_(records) {}
  WebApi(const WebApi&) = delete;
  WebApi& operator=(const WebApi&) = delete;

  // Adds the routes and the request log to the server.
  void Register(httplib::Server& server);

 private:
  const RelayConfig& config_;
  RequestLog& requestLog_;
  LineFile& records_;
};
