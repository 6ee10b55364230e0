#include "platform/error_text.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace platform {

std::string SystemErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r, which gives either the buffer or a static text.
  std::string text = strerror_r(error, buffer, sizeof(buffer));
  // "No space left on device" reads as a sentence's start; "I/O error" keeps its capital.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string PathForLog(const std::filesystem::path& path) {
  const char* home = std::getenv("HOME");
  const std::string text = path.string();
  if (home == nullptr || *home == '\0') return text;
  const std::filesystem::path homeFolder = std::filesystem::path(home).lexically_normal();
  const std::filesystem::path inside = path.lexically_normal().lexically_relative(homeFolder);
  if (inside.empty() || *inside.begin() == "..") return text;
  return inside == "." ? "~" : "~/" + inside.string();
}

}  // namespace platform
