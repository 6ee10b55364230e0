#pragma once
// The relay's configuration: one JSON file, written by the demo and test set-ups.
//
//   listen_address     address to serve on (default "127.0.0.1")
//   web_server_port    port of the web API; 0 picks a free one
//   port_file          where the chosen port is written once listening (optional)
//   certificate_file, private_key_file   the web API's PEM certificate and key
//   request_log_file   one line per request, secrets masked
//   records_file       one compact JSON line per API request the relay accepted
//   web_server_secret  the secret every API request must carry
//   ssh                the SSH endpoint (optional): an object with
//                        port           0 picks a free one
//                        port_file      where the chosen port is written (optional)
//                        host_key_file  the server's private host key (OpenSSH format)
//                        username, password  the one login it accepts
//                        forward_anywhere  true: forwards to any destination,
//                                       not only to loopback (default false)
//                        obfuscated     the obfuscated SSH endpoint in front of it
//                                       (optional): an object with port,
//                                       port_file, keyword (the entries'
//                                       sshObfuscatedKey) and
//                                       probe_close_milliseconds: [least, most],
//                                       how long a connection it does not
//                                       recognise is held before it is closed
//                                       (default [5000, 30000])
//   meek               the HTTP-carried tunnel endpoint (optional, needs "ssh"):
//                      an object with
//                        port           0 picks a free one
//                        port_file      where the chosen port is written (optional)
//                        cookie_private_key_file  base64 of the raw cookie key
//                        obfuscated_key the keyword of the cookies' mask
//                        idle_timeout_seconds     a session unused this long
//                                       ends (default 60)
//   handshake          the handshake's configuration members (homepages,
//                      encoded_server_list, ssh_*, l2tp_ipsec_psk,
//                      page_view_regexes, https_request_regexes,
//                      preemptive_reconnect_lifetime_milliseconds,
//                      upgrade_client_version, client_region: the region
//                      the server sees its client in)
//   storage_folder     the files the storage serves (optional)
//   upload_folder      where the storage keeps uploads (optional)
//   upload_path_prefix the request path prefix of uploads (default "/tovupload/")
//   storage_headers    metadata the storage answers with, by request path:
//                      {"/path": {"x-amz-meta-name": "value"}}
// Relative paths are taken from the configuration file's folder.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <json/value.h>

// The cloud storage; a folder left empty is not served.
struct StorageConfig {
  std::filesystem::path folder;
  std::filesystem::path uploadFolder;
  std::string uploadPathPrefix = "/tovupload/";
  // Extra headers of a file's answer, by request path.
  std::map<std::string, std::map<std::string, std::string>> headers;
};

struct RelayObfuscatedSshConfig {
  int port = 0;
  std::filesystem::path portFile;
  std::string keyword;
  int probeCloseLeastMilliseconds = 5000;
  int probeCloseMostMilliseconds = 30000;
};

struct RelaySshConfig {
  int port = 0;
  std::filesystem::path portFile;
  std::filesystem::path hostKeyFile;
  std::string username;
  std::string password;
  // Off loopback only for a relay that runs on its user's own machine.
  bool forwardAnywhere = false;
  std::optional<RelayObfuscatedSshConfig> obfuscated;
};

struct RelayMeekConfig {
  int port = 0;
  std::filesystem::path portFile;
  std::filesystem::path cookiePrivateKeyFile;
  std::string obfuscatedKey;
  std::chrono::seconds idleTimeout{60};
};

struct RelayConfig {
  std::string listenAddress = "127.0.0.1";
  int webServerPort = 0;
  std::filesystem::path portFile;
  std::filesystem::path certificateFile;
  std::filesystem::path privateKeyFile;
  std::filesystem::path requestLogFile;
  std::filesystem::path recordsFile;
  std::string webServerSecret;
  std::optional<RelaySshConfig> ssh;
  std::optional<RelayMeekConfig> meek;
  // Only the members a handshake answers with.
  Json::Value handshake{Json::objectValue};
  StorageConfig storage;
};

// Throws std::runtime_error naming what is wrong.
RelayConfig LoadRelayConfig(const std::filesystem::path& file);
