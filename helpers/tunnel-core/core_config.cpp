/*
 * Turns the JSON text of the configuration file into a CoreConfig. ParseCoreConfig checks that the
 * root is an object, then small readers take one member at a time: an absent or null member keeps
 * its default, and one of the wrong type or range throws an error that names it. The first error
 * ends the parse, so a caller gets a whole configuration or an exception.
 */
#include "helpers/tunnel-core/core_config.h"

#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <json/value.h>

#include "common/tunnel_core_protocol.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace tunnelcore {
namespace {

// Being noreturn, it lets the readers go on after a failed check as if the type were proven.
[[noreturn]] void Wrong(const char* name, const char* expected) {
  throw std::runtime_error(std::string("configuration member \"") + name + "\" must be " + expected);
}

// The lookup needs root to be an object, which ParseCoreConfig makes sure of. A missing member
// reads as null, so both cases leave value untouched.
void ReadText(const Json::Value& root, const char* name, std::string& value) {
  const Json::Value& member = root[name];
  if (member.isNull()) return;
  if (!member.isString()) Wrong(name, "a string");
  value = member.asString();
}

// Accepts integral numbers only (a JSON 20.0 counts; "20" does not).
int ReadInteger(const Json::Value& root, const char* name, int low, int high, int fallback) {
  const Json::Value& member = root[name];
  if (member.isNull()) return fallback;
  if (!member.isIntegral()) Wrong(name, "an integer");
  // Convertibility is tested first because asInt throws an error of its own for numbers outside
  // int. 3000000000 is integral but does not fit, so it ends in the range message below, which
  // names the member.
  if (!member.isConvertibleTo(Json::intValue) || member.asInt() < low || member.asInt() > high) {
    throw std::runtime_error(std::string("configuration member \"") + name + "\" must be from " +
                             std::to_string(low) + " to " + std::to_string(high));
  }
  return member.asInt();
}

std::chrono::seconds ReadSeconds(const Json::Value& root, const char* name, std::chrono::seconds fallback) {
  // At most one day, 86400 seconds. The fallback is not held to that range, as it is returned
  // unchecked when the member is absent.
  return std::chrono::seconds(ReadInteger(root, name, 0, 24 * 60 * 60, static_cast<int>(fallback.count())));
}

bool ReadFlag(const Json::Value& root, const char* name) {
  const Json::Value& member = root[name];
  // Null passes the check and asBool turns it into false, so an absent flag is off.
  if (!member.isNull() && !member.isBool()) Wrong(name, "true or false");
  return member.asBool();
}

// The client writes null for a list its build carries damaged: no URLs then.
std::vector<DownloadUrl> ReadDownloadUrls(const Json::Value& root, const char* name) {
  const Json::Value& member = root[name];
  std::vector<DownloadUrl> urls;
  if (member.isNull()) return urls;
  if (!member.isArray()) Wrong(name, "an array");
  for (const Json::Value& item : member) {
    // The object test must come first, since looking up "URL" in a number or a string would fail
    // inside the JSON library.
    if (!item.isObject() || !item["URL"].isString()) Wrong(name, "an array of objects with a \"URL\"");
    DownloadUrl url;
    url.url = Base64Decode(item["URL"].asString());
    // An empty result stands for text that did not decode as well as for an empty URL; either one
    // rejects the whole configuration, not just this entry.
    if (url.url.empty()) Wrong(name, "an array of Base64 URLs");
    url.onlyAfterAttempts = ReadInteger(item, "OnlyAfterAttempts", 0, 1000, 0);
    url.skipVerify = ReadFlag(item, "SkipVerify");
    urls.push_back(std::move(url));
  }
  return urls;
}

// Members are read one by one and not checked against each other. CoreDownloads later starts a
// download only when the members it needs are there, such as a server list's URLs together with
// its key.
void ReadDownloads(const Json::Value& root, CoreConfig& config) {
  config.remoteServerListUrls = ReadDownloadUrls(root, coreprotocol::kRemoteServerListUrlsKey);
  ReadText(root, coreprotocol::kRemoteServerListSignaturePublicKeyKey,
           config.remoteServerListSignaturePublicKey);
  config.disableRemoteServerListFetcher = ReadFlag(root, coreprotocol::kDisableRemoteServerListFetcherKey);
  // The current value of the field goes in as the fallback, so the default has its one home in
  // CoreConfig: 30 seconds when the member is absent.
  config.fetchRemoteServerListTimeout =
      ReadSeconds(root, coreprotocol::kFetchRemoteServerListTimeoutKey, config.fetchRemoteServerListTimeout);
  config.upgradeDownloadUrls = ReadDownloadUrls(root, coreprotocol::kUpgradeDownloadUrlsKey);
  ReadText(root, coreprotocol::kUpgradeDownloadClientVersionHeaderKey,
           config.upgradeDownloadClientVersionHeader);
  ReadText(root, coreprotocol::kUpgradeDownloadFilenameKey, config.upgradeDownloadFilename);
  ReadText(root, coreprotocol::kSplitTunnelRoutesUrlFormatKey, config.splitTunnelRoutesUrlFormat);
  ReadText(root, coreprotocol::kSplitTunnelRoutesSignaturePublicKeyKey,
           config.splitTunnelRoutesSignaturePublicKey);
  ReadText(root, coreprotocol::kSplitTunnelDnsServerKey, config.splitTunnelDnsServer);
  config.fetchRoutesTimeout =
      ReadSeconds(root, coreprotocol::kFetchRoutesTimeoutKey, config.fetchRoutesTimeout);
}

}  // namespace

CoreConfig ParseCoreConfig(const std::string& text) {
  Json::Value root;
  std::string errors;
  if (!ParseJsonLenient(text, root, &errors)) {
    throw std::runtime_error("the configuration is not JSON: " + errors);
  }
  if (!root.isObject()) throw std::runtime_error("the configuration is not a JSON object");

  CoreConfig config;
  // Presence alone counts here. A member that is null still yields an engaged optional with empty
  // text, while a missing one leaves nullopt, and the two ask for different runs.
  if (root.isMember(coreprotocol::kTargetServerEntryKey)) {
    config.targetServerEntry.emplace();
    ReadText(root, coreprotocol::kTargetServerEntryKey, *config.targetServerEntry);
  }
  ReadText(root, coreprotocol::kEgressRegionKey, config.egressRegion);
  config.localHttpProxyPort = ReadInteger(root, coreprotocol::kLocalHttpProxyPortKey, 0, 65535, 0);
  config.localSocksProxyPort = ReadInteger(root, coreprotocol::kLocalSocksProxyPortKey, 0, 65535, 0);
  ReadText(root, coreprotocol::kUpstreamProxyUrlKey, config.upstreamProxyUrl);
  // ReadText fills a std::string, so the path goes through a local one.
  std::string dataStore;
  ReadText(root, coreprotocol::kDataStoreDirectoryKey, dataStore);
  config.dataStoreDirectory = dataStore;
  config.establishTunnelTimeout =
      ReadSeconds(root, coreprotocol::kEstablishTunnelTimeoutKey, config.establishTunnelTimeout);
  config.disableApi = ReadFlag(root, coreprotocol::kDisableApiKey);
  ReadText(root, coreprotocol::kPropagationChannelIdKey, config.propagationChannelId);
  ReadText(root, coreprotocol::kSponsorIdKey, config.sponsorId);
  ReadText(root, coreprotocol::kClientVersionKey, config.clientVersion);
  config.tunnelConnectTimeout =
      ReadSeconds(root, coreprotocol::kTunnelConnectTimeoutKey, config.tunnelConnectTimeout);
  config.portForwardDialTimeout =
      ReadSeconds(root, coreprotocol::kTunnelPortForwardDialTimeoutKey, config.portForwardDialTimeout);
  config.apiServerTimeout = ReadSeconds(root, coreprotocol::kApiServerTimeoutKey, config.apiServerTimeout);
  config.originServerTimeout =
      ReadSeconds(root, coreprotocol::kHttpProxyOriginServerTimeoutKey, config.originServerTimeout);
  config.preferredHttpProxyPort =
      ReadInteger(root, coreprotocol::kPreferredLocalHttpProxyPortKey, 0, 65535, 0);
  config.preferredSocksProxyPort =
      ReadInteger(root, coreprotocol::kPreferredLocalSocksProxyPortKey, 0, 65535, 0);
  ReadText(root, coreprotocol::kUpstreamProxyBypassKey, config.upstreamProxyBypass);
  ReadDownloads(root, config);
  return config;
}

CoreConfig LoadCoreConfig(const std::filesystem::path& file) { return ParseCoreConfig(ReadWholeFile(file)); }

std::string ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream text;
  // For an empty file the insertion sets failbit on text, not on stream, so the result is an empty
  // string and no error.
  text << stream.rdbuf();
  if (stream.bad()) throw std::runtime_error("cannot read " + file.string());
  return text.str();
}

}  // namespace tunnelcore
