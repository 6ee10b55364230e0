#include "servers/session_info.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include <json/value.h>
#include <re2/re2.h>

#include "diagnostics/log.h"
#include "common/json_members.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"
#include "platform/random.h"

namespace {

constexpr wchar_t kProcessConfigContext[] = L"SessionInfo::ProcessConfig";
constexpr char kConfigPrefix[] = "Config: ";
// The engine's budget for one compiled pattern and its match caches; a pattern
// that needs more to compile is refused, and matches that outgrow the caches fall
// back to a slower scan that is still linear.
constexpr int64_t kPatternMemoryBytes = 1 << 20;
// How much of the engine's reason a refusal carries: the reason quotes the
// pattern, which can be long.
constexpr size_t kMaxRefusalTextBytes = 200;

// 16 bytes from the kernel's cryptographically strong source, as 32 upper-case
// hex digits.
std::string DrawClientSessionID() { return Hexlify(platform::StrongRandomBytes(16)); }

std::shared_ptr<const re2::RE2> CompilePattern(const std::string& pattern) {
  if (pattern.size() > RegexReplace::kMaxPatternBytes) {
    throw std::invalid_argument("regex of " + std::to_string(pattern.size()) + " bytes is longer than " +
                                std::to_string(RegexReplace::kMaxPatternBytes));
  }
  re2::RE2::Options options;
  // Bytes, as the texts matched against it are: URLs and host names are not
  // always valid UTF-8.
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_case_sensitive(false);
  options.set_max_mem(kPatternMemoryBytes);
  options.set_log_errors(false);
  auto regex = std::make_shared<const re2::RE2>(pattern, options);
  if (!regex->ok()) {
    throw std::invalid_argument("regex refused: " + regex->error().substr(0, kMaxRefusalTextBytes));
  }
  return regex;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One match of a replace-all: the whole match first, then each group (an empty
// piece for a group that took no part).
using MatchPieces = std::vector<re2::StringPiece>;

// Reads the reference that begins `rest` with its "$" as ECMAScript's
// GetSubstitution reads it, appends what it stands for and returns its length. A
// two-digit group number beyond the groups is a one-digit one followed by a
// literal digit; a reference to no group, and a "$" that begins none, stand for
// themselves.
size_t AppendReference(std::string_view rest, std::string_view text, const MatchPieces& match,
                       std::string& out) {
  const std::string_view matched(match[0].data(), match[0].size());
  const size_t matchStart = static_cast<size_t>(matched.data() - text.data());
  const char kind = rest.size() > 1 ? rest[1] : '\0';
  switch (kind) {
    case '$':
      out += '$';
      return 2;
    case '&':
      out += matched;
      return 2;
    case '`':
      out += text.substr(0, matchStart);
      return 2;
    case '\'':
      out += text.substr(matchStart + matched.size());
      return 2;
    default:
      break;
  }
  if (!IsDigit(kind)) {
    out += '$';
    return 1;
  }
  const size_t groups = match.size() - 1;
  size_t group = static_cast<size_t>(kind - '0');
  size_t length = 2;
  if (rest.size() > 2 && IsDigit(rest[2])) {
    const size_t twoDigits = group * 10 + static_cast<size_t>(rest[2] - '0');
    if (twoDigits <= groups) {
      group = twoDigits;
      length = 3;
    }
  }
  if (group == 0 || group > groups) {
    out += rest.substr(0, length);
  } else {
    out.append(match[group].data(), match[group].size());
  }
  return length;
}

void AppendSubstitution(std::string_view replacement, std::string_view text, const MatchPieces& match,
                        std::string& out) {
  size_t next = 0;
  while (next < replacement.size()) {
    const size_t dollar = std::min(replacement.find('$', next), replacement.size());
    out += replacement.substr(next, dollar - next);
    next = dollar;
    if (dollar < replacement.size()) {
      next += AppendReference(replacement.substr(dollar), text, match, out);
    }
  }
}

std::vector<RegexReplace> ReadRegexReplaces(const Json::Value& array) {
  std::vector<RegexReplace> rules;
  ForEachArrayElement(array, [&rules](const Json::Value& element) {
    rules.emplace_back(element.get("regex", "").asString(), element.get("replace", "").asString());
  });
  return rules;
}

}  // namespace

RegexReplace::RegexReplace(const std::string& pattern, std::string replacement)
    : regex_(CompilePattern(pattern)), replacement_(std::move(replacement)) {}

bool RegexReplace::FullMatch(std::string_view text) const { return re2::RE2::FullMatch(text, *regex_); }

std::string RegexReplace::ReplaceAll(std::string_view text) const {
  MatchPieces match(static_cast<size_t>(regex_->NumberOfCapturingGroups()) + 1);
  std::string out;
  size_t copied = 0;
  size_t searchFrom = 0;
  while (searchFrom <= text.size() && regex_->Match(text, searchFrom, text.size(), re2::RE2::UNANCHORED,
                                                    match.data(), static_cast<int>(match.size()))) {
    const size_t matchStart = static_cast<size_t>(match[0].data() - text.data());
    const size_t matchEnd = matchStart + match[0].size();
    out.append(text.substr(copied, matchStart - copied));
    AppendSubstitution(replacement_, text, match, out);
    copied = matchEnd;
    // After an empty match the search moves on by one byte, or it would find the
    // same match again.
    searchFrom = matchEnd == matchStart ? matchEnd + 1 : matchEnd;
  }
  out.append(text.substr(copied));
  return out;
}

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
    PostLogMessage(LogSensitivity::Plain, false, L"%s:%d: Config parse exception: %S", kProcessConfigContext,
                   210, std::string(error.what()));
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

void SessionInfo::SetHomepages(std::vector<std::wstring> homepages) { homepages_ = std::move(homepages); }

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
