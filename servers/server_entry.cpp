#include "servers/server_entry.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <stdexcept>

#include <json/value.h>

#include "diagnostics/log.h"
#include "servers/json_members.h"
#include "encoding/json_text.h"

namespace {

constexpr wchar_t kContext[] = L"ServerEntry::FromString";

[[noreturn]] void Corrupt(const char* what) {
  throw std::runtime_error(std::string("Server Entries are corrupt: ") + what);
}

// Reads up to the next space (or the end) and steps past it. False only when the
// text is exhausted, so adjacent spaces give an empty field.
bool ReadField(const std::string& line, size_t& pos, std::string& field) {
  if (pos >= line.size()) return false;
  const size_t space = line.find(' ', pos);
  const size_t end = space == std::string::npos ? line.size() : space;
  field = line.substr(pos, end - pos);
  pos = space == std::string::npos ? line.size() : space + 1;
  return true;
}

// The value of the leading decimal digits, after optional white space and a sign;
// 0 without digits; anything after the digits is ignored. Values beyond the range
// of int are clamped, so a hostile line cannot overflow.
int ParsePortText(const std::string& text) {
  // The C locale's white space, whatever locale the process has set.
  size_t pos = std::min(text.find_first_not_of(" \t\n\v\f\r"), text.size());
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  long long value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    value = std::min(value * 10 + (text[pos] - '0'), static_cast<long long>(INT_MAX) + 1);
  }
  if (negative) return static_cast<int>(-value);
  return static_cast<int>(std::min(value, static_cast<long long>(INT_MAX)));
}

bool HasAnyMeekCapability(const ServerEntry& entry) {
  return entry.HasCapability("FRONTED-MEEK") || entry.HasCapability("UNFRONTED-MEEK") ||
         entry.HasCapability("UNFRONTED-MEEK-HTTPS");
}

// Appends the array's texts in order, leaving out empty ones.
void ReadNonEmptyTexts(const Json::Value& array, std::vector<std::string>& texts) {
  texts.clear();
  ForEachArrayElement(array, [&texts](const Json::Value& element) {
    std::string text = element.asString();
    if (!text.empty()) texts.push_back(std::move(text));
  });
}

// Fills the fields that only the extended JSON carries. Throws what jsoncpp throws
// for a value of the wrong type or a root that is neither an object nor null.
void ReadExtendedJson(const Json::Value& root, ServerEntry& entry) {
  entry.region = root.get("region", "").asString();
  entry.sshPort = root.get("sshPort", 0).asInt();
  entry.sshUsername = root.get("sshUsername", "").asString();
  entry.sshPassword = root.get("sshPassword", "").asString();
  entry.sshHostKey = root.get("sshHostKey", "").asString();
  entry.sshObfuscatedPort = root.get("sshObfuscatedPort", 0).asInt();
  entry.sshObfuscatedKey = root.get("sshObfuscatedKey", "").asString();

  Json::Value defaultCapabilities(Json::arrayValue);
  for (const char* name : {"OSSH", "SSH", "VPN", "handshake"}) defaultCapabilities.append(name);
  ReadNonEmptyTexts(root.get("capabilities", defaultCapabilities), entry.capabilities);

  if (HasAnyMeekCapability(entry)) {
    entry.meekServerPort = root.get("meekServerPort", 0).asInt();
    entry.meekObfuscatedKey = root.get("meekObfuscatedKey", "").asString();
    entry.meekCookieEncryptionPublicKey = root.get("meekCookieEncryptionPublicKey", "").asString();
  } else {
    entry.meekServerPort = -1;
    entry.meekObfuscatedKey.clear();
    entry.meekCookieEncryptionPublicKey.clear();
  }

  if (entry.HasCapability("FRONTED-MEEK")) {
    entry.meekFrontingDomain = root.get("meekFrontingDomain", "").asString();
    entry.meekFrontingHost = root.get("meekFrontingHost", "").asString();
    entry.meekFrontingAddressesRegex = root.get("meekFrontingAddressesRegex", "").asString();
    ReadNonEmptyTexts(root.get("meekFrontingAddresses", Json::Value(Json::arrayValue)),
                      entry.meekFrontingAddresses);
  } else {
    entry.meekFrontingDomain.clear();
    entry.meekFrontingHost.clear();
    entry.meekFrontingAddressesRegex.clear();
    entry.meekFrontingAddresses.clear();
  }
}

Json::Value TextArray(const std::vector<std::string>& texts) {
  Json::Value array(Json::arrayValue);
  for (const std::string& text : texts) array.append(text);
  return array;
}

}  // namespace

void ServerEntry::FromString(const std::string& line) {
  // Parsed into a copy, so that a corrupt line leaves this entry as it was.
  ServerEntry entry;
  size_t pos = 0;
  std::string portText;
  if (!ReadField(line, pos, entry.ipAddress)) Corrupt("can't parse Server Address");
  if (!ReadField(line, pos, portText)) Corrupt("can't parse Web Server Port");
  entry.webServerPort = ParsePortText(portText);
  if (!ReadField(line, pos, entry.webServerSecret)) Corrupt("can't parse Web Server Secret");
  if (!ReadField(line, pos, entry.webServerCertificate)) {
    Corrupt("can't parse Web Server Certificate");
  }

  const std::string json = line.substr(pos, line.find('\0', pos) - pos);
  if (json.empty()) {
    PostLogMessage(LogSensitivity::Plain, true, L"%s: Extended JSON values not present", kContext);
    *this = std::move(entry);
    return;
  }

  Json::Value root;
  std::string errors;
  if (!ParseJsonLenient(json, root, &errors)) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s: Extended JSON parse failed: %S", kContext,
                   errors);
    Corrupt("can't parse JSON");
  }
  try {
    ReadExtendedJson(root, entry);
  } catch (const std::exception& error) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s: Extended JSON parse exception: %S",
                   kContext, std::string(error.what()));
    Corrupt("parse JSON exception");
  }
  *this = std::move(entry);
}

std::string ServerEntry::ToString() const {
  Json::Value json(Json::objectValue);
  json["ipAddress"] = ipAddress;
  json["region"] = region;
  json["webServerPort"] = std::to_string(webServerPort);
  json["webServerSecret"] = webServerSecret;
  json["webServerCertificate"] = webServerCertificate;
  json["sshPort"] = sshPort;
  json["sshUsername"] = sshUsername;
  json["sshPassword"] = sshPassword;
  json["sshHostKey"] = sshHostKey;
  json["sshObfuscatedPort"] = sshObfuscatedPort;
  json["sshObfuscatedKey"] = sshObfuscatedKey;
  json["capabilities"] = TextArray(capabilities);
  json["meekServerPort"] = meekServerPort;
  json["meekObfuscatedKey"] = meekObfuscatedKey;
  json["meekCookieEncryptionPublicKey"] = meekCookieEncryptionPublicKey;
  json["meekFrontingDomain"] = meekFrontingDomain;
  json["meekFrontingHost"] = meekFrontingHost;
  json["meekFrontingAddressesRegex"] = meekFrontingAddressesRegex;
  json["meekFrontingAddresses"] = TextArray(meekFrontingAddresses);
  return ipAddress + ' ' + std::to_string(webServerPort) + ' ' + webServerSecret + ' ' +
         webServerCertificate + ' ' + WriteCompactJson(json);
}

bool ServerEntry::HasCapability(const std::string& name) const {
  return std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end();
}

int ServerEntry::GetReachabilityTestPort() const {
  if (HasCapability("OSSH")) return sshObfuscatedPort;
  if (HasCapability("SSH")) return sshPort;
  if (HasCapability("handshake")) return webServerPort;
  return -1;
}
