/*
 * Answers the handshake, connected, whoami and status requests. Register wraps each endpoint in
 * guarded, which compares the secret and sends 403 before the handler runs, so a refused request
 * reaches the request log but not records_. Accepted handshake and connected requests, and status
 * requests with a usable body, are written by Record as compact JSON without the secret. The
 * handlers and the logger hold this, so the object must outlive the server's use of them.
 */
#include "relay/web_api.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <functional>

#include "encoding/encoding.h"
#include "encoding/json_text.h"
#include "relay/forwarded_connections.h"

namespace {

constexpr const char* kSecretParameter = "server_secret";

bool CarriesSecret(const httplib::Request& request, const std::string& secret) {
  if (!request.has_param(kSecretParameter)) return false;
  // A repeated parameter counts by its first value.
  const std::string given = request.get_param_value(kSecretParameter);
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

Json::Value QueryWithoutSecret(const httplib::Request& request) {
  Json::Value query(Json::objectValue);
  // A name may occur more than once, so its values form an array: "a=1&a=2" becomes
  // {"a":["1","2"]}.
  for (const auto& [name, value] : request.params) {
    if (name != kSecretParameter) query[name].append(value);
  }
  return query;
}

void Record(LineFile& records, const char* endpoint, const httplib::Request& request,
            const Json::Value& body = Json::Value()) {
  Json::Value record;
  record["endpoint"] = endpoint;
  record["query"] = QueryWithoutSecret(request);
  if (!body.isNull()) record["body"] = body;
  records.Append(WriteCompactJson(record));
}

}  // namespace

void WebApi::Register(httplib::Server& server) {
  // Runs for refused requests as well. The secret is compared again here because the result
  // decides how much of the query RequestLog shows.
  server.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
    requestLog_.Record(request.method, request.target, response.status,
                       CarriesSecret(request, config_.webServerSecret));
  });
  // Every endpoint answers only a request that carries the secret.
  const auto guarded = [this](std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    // handler is captured by copy, since guarded's parameter is gone by the time a request comes.
    return [this, handler](const httplib::Request& request, httplib::Response& response) {
      if (!CarriesSecret(request, config_.webServerSecret)) {
        response.status = 403;
        return;
      }
      handler(request, response);
    };
  };

  server.Get("/handshake", guarded([this](const httplib::Request& request, httplib::Response& response) {
               Record(records_, "handshake", request);
               response.set_content("Config: " + WriteCompactJson(config_.handshake), "text/plain");
             }));

  server.Get("/connected", guarded([this](const httplib::Request& request, httplib::Response& response) {
               Record(records_, "connected", request);
               Json::Value answer;
               answer["connected_timestamp"] = WStringToUTF8(GetISO8601DatetimeString());
               response.set_content(WriteCompactJson(answer), "application/json");
             }));

  server.Get("/whoami", guarded([](const httplib::Request& request, httplib::Response& response) {
               Json::Value answer;
               answer["address"] = request.remote_addr;
               // A connection made for an SSH channel comes from the relay's own socket, so its
               // source address and port find the entry that SshService added; without an entry,
               // tunneled is false.
               const std::optional<std::string> forwardedFor =
                   forwarded_connections::RequestedHost(request.remote_addr, request.remote_port);
               answer["tunneled"] = forwardedFor.has_value();
               if (forwardedFor) answer["requested_host"] = *forwardedFor;
               response.set_content(WriteCompactJson(answer), "application/json");
             }));

  server.Post("/status", guarded([this](const httplib::Request& request, httplib::Response& response) {
                Json::Value body;
                // A body such as "[1]" parses but is no object, and gets 400 with nothing
                // recorded.
                if (!ParseJsonLenient(request.body, body) || !body.isObject()) {
                  response.status = 400;
                  return;
                }
                Record(records_, "status", request, body);
              }));
}
