/*
 * Turns the command-line arguments into an HttpProxyOptions, or refuses them all at the first bad
 * one. Each argument is split at its first "=", its name checked for repeats, and its value parsed
 * and stored by ApplyOption. The port alone must be given; the other fields keep their defaults.
 */
#include "helpers/http-proxy/http_proxy_options.h"

#include <charconv>
#include <set>
#include <string_view>

#include "common/http_proxy_protocol.h"

namespace httpproxy {
namespace {

namespace protocol = httpproxyprotocol;

std::optional<bool> ParseFlag(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

// Decimal digits only: from_chars takes no sign or leading space for an unsigned and reports
// overflow, and the test of `end` refuses trailing text such as "8080x".
std::optional<unsigned> ParseNumber(std::string_view value) {
  unsigned number = 0;
  const auto [end, status] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (status != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
  return number;
}

// Applies one option; false when its name or value is refused.
bool ApplyOption(std::string_view name, std::string_view value, HttpProxyOptions& options) {
  if (name == protocol::kPortOption) {
    const std::optional<unsigned> port = ParseNumber(value);
    // Checked before the cast, which would turn 65537 into port 1.
    if (!port || *port == 0 || *port > 65535) return false;
    options.port = static_cast<uint16_t>(*port);
    return true;
  }
  if (name == protocol::kStatsOption) {
    const std::optional<bool> flag = ParseFlag(value);
    if (flag) options.writeStats = *flag;
    return flag.has_value();
  }
  if (name == protocol::kLogLevelOption) {
    const std::optional<unsigned> level = ParseNumber(value);
    if (level) options.writeDebug = *level >= 1;
    return level.has_value();
  }
  // The proxy serves this machine alone, and has no web interface to disable.
  if (name == protocol::kAddressOption) return value == "127.0.0.1";
  // The value must still be a valid flag, though nothing is stored.
  if (name == protocol::kDisableLocalInterfaceOption) return ParseFlag(value).has_value();
  return false;
}

}  // namespace

std::optional<HttpProxyOptions> ParseHttpProxyOptions(const std::vector<std::string>& arguments,
                                                      std::string& error) {
  HttpProxyOptions options;
  // The views point into `arguments`, which outlives the set.
  std::set<std::string_view> seen;
  for (const std::string& argument : arguments) {
    const size_t equals = argument.find('=');
    const std::string_view name = std::string_view(argument).substr(0, equals);
    // The test for a missing "=" comes first, since npos + 1 wraps to 0 and would pass the whole
    // argument as the value.
    if (equals == std::string::npos || !seen.insert(name).second ||
        !ApplyOption(name, std::string_view(argument).substr(equals + 1), options)) {
      error = "refused option \"" + argument + "\"";
      return std::nullopt;
    }
  }
  // ApplyOption refuses port 0, so 0 here means the option was not given.
  if (options.port == 0) {
    error = "missing option " + std::string(protocol::kPortOption);
    return std::nullopt;
  }
  return options;
}

}  // namespace httpproxy
