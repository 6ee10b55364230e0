#include "servers/session_info.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <json/value.h>

#include "diagnostics/log.h"
#include "common/json_members.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"
#include "platform/random.h"

namespace {

constexpr wchar_t kProcessConfigContext[] = L"SessionInfo::ProcessConfig";
constexpr char kConfigPrefix[] = "Config: ";

// 16 bytes from the kernel's cryptographically strong source, as 32 upper-case
// hex digits.
std::string DrawClientSessionID() { return Hexlify(platform::StrongRandomBytes(16)); }

std::vector<RegexReplace> ReadRegexReplaces(const Json::Value& array) {
  std::vector<RegexReplace> rules;
  ForEachArrayElement(array, [&rules](const Json::Value& element) {
    rules.push_back({std::regex(element.get("regex", "").asString(),
                                std::regex::ECMAScript | std::regex::icase | std::regex::optimize),
                     element.get("replace", "").asString()});
  });
  return rules;
}

}  // namespace

void SessionInfo::Clear() { *this = SessionInfo(); }

void SessionInfo::Set(const ServerEntry& serverEntry) {
  Clear();
  serverEntry_ = serverEntry;
  clientSessionID_ = DrawClientSessionID();
}

bool SessionInfo::ParseHandshakeResponse(const std::string& response) {
  size_t lineStart = 0;
  while (lineStart < response.size()) {
    const size_t lineEnd = std::min(response.find('\n', lineStart), response.size());
    const std::string_view line(response.data() + lineStart, lineEnd - lineStart);
    if (line.starts_with(kConfigPrefix)) {
      return ProcessConfig(std::string(line.substr(sizeof kConfigPrefix - 1)));
    }
    lineStart = lineEnd + 1;
  }
  return true;
}

bool SessionInfo::ProcessConfig(const std::string& configJson) {
  ResetHandshakeFields();

  Json::Value root;
  std::string errors;
  if (!ParseJsonLenient(configJson, root, &errors)) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s:%d: Page view regex parse failed: %S",
                   kProcessConfigContext, 143, errors);
    return false;
  }

  // Read through a const reference, so that looking up an absent member adds none.
  const Json::Value& config = root;
  try {
    if (!config.isObject()) throw std::runtime_error("Config is not a JSON object");
    ForEachArrayElement(config["homepages"], [this](const Json::Value& element) {
      homepages_.push_back(UTF8ToWString(element.asString()));
    });
    upgradeClientVersion_ = config.get("upgrade_client_version", "").asString();
    ForEachArrayElement(config["encoded_server_list"], [this](const Json::Value& element) {
      encodedServerList_.push_back(element.asString());
    });
    sshPort_ = config.get("ssh_port", 0).asInt();
    sshUsername_ = config.get("ssh_username", "").asString();
    sshPassword_ = config.get("ssh_password", "").asString();
    sshHostKey_ = config.get("ssh_host_key", "").asString();
    sshSessionID_ = config.get("ssh_session_id", "").asString();
    sshObfuscatedPort_ = config.get("ssh_obfuscated_port", 0).asInt();
    sshObfuscatedKey_ = config.get("ssh_obfuscated_key", "").asString();
    l2tpIpsecPsk_ = config.get("l2tp_ipsec_psk", "").asString();
    pageViewRegexes_ = ReadRegexReplaces(config["page_view_regexes"]);
    httpsRequestRegexes_ = ReadRegexReplaces(config["https_request_regexes"]);
    preemptiveReconnectLifetimeMilliseconds_ =
        config.get("preemptive_reconnect_lifetime_milliseconds", 0).asInt();
  } catch (const std::exception& error) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s:%d: Config parse exception: %S",
                   kProcessConfigContext, 210, std::string(error.what()));
    return false;
  }
  return true;
}

bool SessionInfo::HasServerEntry() const { return !serverEntry_.ipAddress.empty(); }

ServerEntry SessionInfo::GetServerEntry() const {
  if (!HasServerEntry()) {
    throw std::runtime_error("SessionInfo::GetServerEntry(): !HasServerEntry()");
  }
  ServerEntry entry = serverEntry_;
  if (sshPort_ > 0) entry.sshPort = sshPort_;
  if (sshObfuscatedPort_ > 0) entry.sshObfuscatedPort = sshObfuscatedPort_;
  if (!sshUsername_.empty()) entry.sshUsername = sshUsername_;
  if (!sshPassword_.empty()) entry.sshPassword = sshPassword_;
  if (!sshHostKey_.empty()) entry.sshHostKey = sshHostKey_;
  if (!sshObfuscatedKey_.empty()) entry.sshObfuscatedKey = sshObfuscatedKey_;
  return entry;
}

void SessionInfo::AddHomepage(const std::string& utf8Url) {
  std::wstring url = UTF8ToWString(utf8Url);
  if (std::find(homepages_.begin(), homepages_.end(), url) == homepages_.end()) {
    homepages_.push_back(std::move(url));
  }
}

void SessionInfo::SetHomepages(std::vector<std::wstring> homepages) {
  homepages_ = std::move(homepages);
}

void SessionInfo::SetLocalHttpProxyPort(int port) { localHttpProxyPort_ = port; }
void SessionInfo::SetLocalHttpsProxyPort(int port) { localHttpsProxyPort_ = port; }
void SessionInfo::SetLocalSocksProxyPort(int port) { localSocksProxyPort_ = port; }

void SessionInfo::SetLocalProxyPorts(int httpPort, int httpsPort, int socksPort) {
  localHttpProxyPort_ = httpPort;
  localHttpsProxyPort_ = httpsPort;
  localSocksProxyPort_ = socksPort;
}

void SessionInfo::ResetHandshakeFields() {
  upgradeClientVersion_.clear();
  l2tpIpsecPsk_.clear();
  sshUsername_.clear();
  sshPassword_.clear();
  sshHostKey_.clear();
  sshSessionID_.clear();
  sshObfuscatedKey_.clear();
  sshPort_ = 0;
  sshObfuscatedPort_ = 0;
  homepages_.clear();
  encodedServerList_.clear();
  pageViewRegexes_.clear();
  httpsRequestRegexes_.clear();
  preemptiveReconnectLifetimeMilliseconds_ = -1;
  SetLocalProxyPorts(0, 0, 0);
}
