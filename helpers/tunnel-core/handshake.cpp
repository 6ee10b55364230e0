/*
 * Builds the HTTPS request that asks the tunnel's server for its handshake and reads the text of
 * the answer into a struct. WhyNoHandshake belongs before HandshakeRequest, which puts the port
 * and certificate into the request unchecked. Nothing here sends the request or keeps state
 * between calls.
 */
#include "helpers/tunnel-core/handshake.h"

#include <openssl/rand.h>

#include <sstream>

#include <json/value.h>

#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace tunnelcore {

std::string WhyNoHandshake(const ServerEntry& server) {
  if (!server.HasCapability("handshake")) return "the server offers no handshake";
  if (server.webServerPort <= 0 || server.webServerPort > 65535) return "the server has no web port";
  // Text that decodes to nothing is refused like a blank field, because HandshakeRequest pins this
  // same certificate.
  if (Base64Decode(server.webServerCertificate).empty()) return "the server's certificate is missing";
  return {};
}

std::string NewClientSessionId() {
  unsigned char bytes[16] = {};
  RAND_bytes(bytes, sizeof(bytes));
  return Hexlify(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
}

FetchRequest HandshakeRequest(const ServerEntry& server, const CoreConfig& config,
                              const std::string& clientSessionId, int socksPort) {
  // A colon marks an IPv6 address, which a URL needs in brackets: 2001:db8::1 with port 8080
  // becomes [2001:db8::1]:8080.
  const bool ipv6 = server.ipAddress.find(':') != std::string::npos;
  const std::string host = ipv6 ? "[" + server.ipAddress + "]" : server.ipAddress;
  FetchRequest request;
  // The values are percent-encoded so that a & or = inside one cannot start another parameter: a&b
  // travels as a%26b.
  request.url = "https://" + host + ":" + std::to_string(server.webServerPort) +
                "/handshake?client_session_id=" + PercentEncodeComponent(clientSessionId) +
                "&propagation_channel_id=" + PercentEncodeComponent(config.propagationChannelId) +
                "&sponsor_id=" + PercentEncodeComponent(config.sponsorId) +
                "&client_version=" + PercentEncodeComponent(config.clientVersion) +
                "&server_secret=" + PercentEncodeComponent(server.webServerSecret) + "&relay_protocol=SSH";
  request.proxy = "socks5h://127.0.0.1:" + std::to_string(socksPort);
  request.proxyName = "the tunnel";
  request.pinnedCertificate = server.webServerCertificate;
  request.timeout = config.apiServerTimeout;
  request.maxResponseBytes = 4 * 1024 * 1024;
  return request;
}

HandshakeAnswer ParseHandshakeAnswer(const std::string& body) {
  std::istringstream lines(body);
  HandshakeAnswer answer;
  for (std::string line; std::getline(lines, line);) {
    // The prefix is 8 characters long, the same 8 that substr cuts off below, so the two change
    // together.
    if (line.rfind("Config: ", 0) != 0) continue;
    Json::Value config;
    // A first Config line that does not parse ends the search; later ones are not tried.
    if (!ParseJsonLenient(line.substr(8), config) || !config.isObject()) return answer;
    // A missing member reads as null, which is not an array, so the loop then runs over an empty
    // one.
    const Json::Value& homepages = config["homepages"];
    for (const Json::Value& url : homepages.isArray() ? homepages : Json::Value(Json::arrayValue)) {
      if (url.isString() && !url.asString().empty()) answer.homepages.push_back(url.asString());
    }
    if (config["client_region"].isString()) answer.clientRegion = config["client_region"].asString();
    if (config["upgrade_client_version"].isString()) {
      answer.upgradeClientVersion = config["upgrade_client_version"].asString();
    }
    return answer;
  }
  return answer;
}

}  // namespace tunnelcore
