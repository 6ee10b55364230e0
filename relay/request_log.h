#pragma once
// The relay's request log: one line per request, "<UTC time> <method> <target>
// <status>", with the secret never in it, so that the log can be read and kept
// as it is. May be used from any thread.

#include <filesystem>
#include <string>

#include "relay/line_file.h"

// The request target with the value of every secret parameter replaced by
// "[masked]", in each spelling the HTTP server reads as that parameter.
std::string MaskSecrets(const std::string& target);

// The request target with every value of its query replaced by "[masked]", and
// every item without a value by "[masked]" alone: a request that did not carry
// the secret as the API reads it may still hold it, in any item.
std::string MaskQueryValues(const std::string& target);

class RequestLog {
 public:
  explicit RequestLog(const std::filesystem::path& path) : file_(path) {}

  // `authenticated`: the request carried the secret where the API reads it, so
  // that its other values can be shown.
  void Record(const std::string& method, const std::string& target, int status, bool authenticated);

 private:
  LineFile file_;
};
