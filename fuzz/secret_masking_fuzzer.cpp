// Masks fuzzed text as a request target for the relay's request log. The
// property: whatever a reader of the log takes the masked target's query to be,
// read as the relay's HTTP server reads queries (the same library), no secret
// parameter in it has a value but the mask; and a target in which no reading
// finds a secret's name is logged as it came, but for names that are not text.

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "relay/request_log.h"
#include "encoding/encoding.h"

namespace {

constexpr const char* kSecret = "server_secret";

// The parameters of every query the server could find in the target. It splits
// the target at "?" (leaving out empty pieces) into the path and the query, and
// refuses a target with more pieces, but only after reading the second: every
// piece after the path is read here, and the path too when asked, for a target
// the server might read otherwise.
httplib::Params ParametersOf(const std::string& target, bool withPath = false) {
  httplib::Params parameters;
  bool path = !withPath;
  httplib::detail::split(target.data(), target.data() + target.size(), '?',
                         [&](const char* begin, const char* end) {
                           if (!path) httplib::detail::parse_query_text(std::string(begin, end), parameters);
                           path = false;
                         });
  return parameters;
}

bool CarriesSecretValue(const std::string& target) {
  const httplib::Params parameters = ParametersOf(target);
  const auto [begin, end] = parameters.equal_range(kSecret);
  for (auto parameter = begin; parameter != end; ++parameter) {
    if (!parameter->second.empty() && parameter->second != "[masked]") return true;
  }
  return false;
}

bool IsText(const std::string& text) {
  try {
    UTF8ToWString(text);
    return true;
  } catch (const std::range_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string target(reinterpret_cast<const char*>(data), size);
  const std::string masked = MaskSecrets(target);
  if (CarriesSecretValue(masked)) std::abort();
  if (masked != target && !ParametersOf(target, true).contains(kSecret) && IsText(target)) std::abort();
  return 0;
}
