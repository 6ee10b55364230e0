#include "relay/request_log.h"

#include <httplib.h>

#include <functional>
#include <stdexcept>
#include <string_view>

#include "encoding/encoding.h"

namespace {

constexpr std::string_view kSecretParameters[] = {"server_secret"};
constexpr std::string_view kMasked = "[masked]";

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

// The target with each item of its query rewritten; the name of an item ends at
// its first "=" (npos when it has none). Items end at "&", and at a further "?",
// which the server takes for the start of a query too.
std::string RewriteQuery(const std::string& target,
                         const std::function<std::string(std::string_view item, size_t equals)>& rewrite) {
  const size_t queryStart = target.find('?');
  if (queryStart == std::string::npos) return target;
  std::string rewritten = target.substr(0, queryStart + 1);
  size_t start = queryStart + 1;
  while (start <= target.size()) {
    size_t end = target.find_first_of("&?", start);
    if (end == std::string::npos) end = target.size();
    const std::string_view item(target.data() + start, end - start);
    rewritten += rewrite(item, item.find('='));
    if (end < target.size()) rewritten += target[end];
    start = end + 1;
  }
  return rewritten;
}

}  // namespace

std::string MaskSecrets(const std::string& target) {
  return RewriteQuery(target, [](std::string_view item, size_t equals) {
    if (equals == std::string_view::npos) return std::string(item);
    // A name that is not text is no secret's name, but it is not logged either.
    if (!IsText(item.substr(0, equals))) return std::string("[unreadable]");
    if (IsSecret(item)) return std::string(item.substr(0, equals + 1)).append(kMasked);
    return std::string(item);
  });
}

std::string MaskQueryValues(const std::string& target) {
  return RewriteQuery(target, [](std::string_view item, size_t equals) {
    if (item.empty()) return std::string();
    if (equals == std::string_view::npos) return std::string(kMasked);
    return std::string(item.substr(0, equals + 1)).append(kMasked);
  });
}

void RequestLog::Record(const std::string& method, const std::string& target, int status,
                        bool authenticated) {
  file_.Append(WStringToUTF8(GetISO8601DatetimeString()) + " " + method + " " +
               (authenticated ? MaskSecrets(target) : MaskQueryValues(target)) + " " +
               std::to_string(status));
}
