#include "relay/request_log.h"

#include <httplib.h>

#include <stdexcept>
#include <string_view>

#include "util/encoding.h"

namespace {

constexpr std::string_view kSecretParameters[] = {"server_secret"};

// Asks the HTTP server's own query reader, since it is lenient in ways another
// reading would miss (blanks trimmed, a name after a leading "=", "%u" escapes)
// and the server authenticates whatever it reads.
bool IsSecret(std::string_view item) {
  httplib::Params parameters;
  httplib::detail::parse_query_text(std::string(item), parameters);
  for (const std::string_view secret : kSecretParameters) {
    if (parameters.contains(std::string(secret))) return true;
  }
  return false;
}

bool IsText(std::string_view text) {
  try {
    UTF8ToWString(text);
    return true;
  } catch (const std::range_error&) {
    return false;
  }
}

}  // namespace

std::string MaskSecrets(const std::string& target) {
  const size_t queryStart = target.find('?');
  if (queryStart == std::string::npos) return target;
  std::string masked = target.substr(0, queryStart + 1);
  size_t start = queryStart + 1;
  while (start <= target.size()) {
    // The server takes the text after a further "?" for a query too.
    size_t end = target.find_first_of("&?", start);
    if (end == std::string::npos) end = target.size();
    const std::string_view item(target.data() + start, end - start);
    const size_t equals = item.find('=');
    if (equals != std::string_view::npos && !IsText(item.substr(0, equals))) {
      // A name that is not text is no secret's name, but it is not logged either.
      masked.append("[unreadable]");
    } else if (equals != std::string_view::npos && IsSecret(item)) {
      masked.append(item.substr(0, equals)).append("=[masked]");
    } else {
      masked.append(item);
    }
    if (end < target.size()) masked += target[end];
    start = end + 1;
  }
  return masked;
}

void RequestLog::Record(const std::string& method, const std::string& target, int status) {
  file_.Append(WStringToUTF8(GetISO8601DatetimeString()) + " " + method + " " +
               MaskSecrets(target) + " " + std::to_string(status));
}
