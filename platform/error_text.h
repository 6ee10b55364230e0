#pragma once
// Failures in words, for log lines that a user reads: the system's text of an
// error number and a path as it may be shown.
//
// Free functions that may be called from any thread.

#include <filesystem>
#include <string>

namespace platform {

// The system's description of the error number (errno here), starting in lower
// case so that it reads inside a line: "no space left on device".
std::string SystemErrorText(int error);

// The path with the user's home folder written as "~", so that a line that
// names a file does not carry the account's name into the status history.
std::string PathForLog(const std::filesystem::path& path);

}  // namespace platform
