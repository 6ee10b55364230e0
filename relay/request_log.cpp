#include "relay/request_log.h"

#include <string_view>

#include "encoding/encoding.h"

namespace {

constexpr std::string_view kSecretParameters[] = {"server_secret"};

bool IsSecret(std::string_view encodedName) {
  const std::string name =
      WStringToUTF8(UrlDecode(UTF8ToWString(std::string(encodedName))));
  for (const std::string_view secret : kSecretParameters) {
    if (name == secret) return true;
  }
  return false;
}

}  // namespace

std::string MaskSecrets(const std::string& target) {
  const size_t queryStart = target.find('?');
  if (queryStart == std::string::npos) return target;
  std::string masked = target.substr(0, queryStart + 1);
  size_t start = queryStart + 1;
  while (start <= target.size()) {
    size_t end = target.find('&', start);
    if (end == std::string::npos) end = target.size();
    const std::string_view item(target.data() + start, end - start);
    const size_t equals = item.find('=');
    try {
      if (equals != std::string_view::npos && IsSecret(item.substr(0, equals))) {
        masked.append(item.substr(0, equals)).append("=[masked]");
      } else {
        masked.append(item);
      }
    } catch (const std::range_error&) {
      // A name that is not text is no secret's name, but it is not logged either.
      masked.append("[unreadable]");
    }
    if (end < target.size()) masked += '&';
    start = end + 1;
  }
  return masked;
}

void RequestLog::Record(const std::string& method, const std::string& target, int status) {
  file_.Append(WStringToUTF8(GetISO8601DatetimeString()) + " " + method + " " +
               MaskSecrets(target) + " " + std::to_string(status));
}
