#pragma once
// The relay's request log: one line per request, "<UTC time> <method> <target>
// <status>", with the value of every secret query parameter masked, so that the
// log can be read and kept without the secrets in it. May be used from any
// thread.

#include <filesystem>
#include <string>

#include "relay/line_file.h"

// The request target with the value of every secret parameter replaced by
// "[masked]", in each spelling the HTTP server reads as that parameter.
std::string MaskSecrets(const std::string& target);

class RequestLog {
 public:
  explicit RequestLog(const std::filesystem::path& path) : file_(path) {}

  void Record(const std::string& method, const std::string& target, int status);

 private:
  LineFile file_;
};
