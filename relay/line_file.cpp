/*
 * Appends lines to a file opened once and held until destruction, writing straight to the
 * descriptor with no buffer of its own.
 */
#include "relay/line_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

LineFile::LineFile(const std::filesystem::path& path)
    : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
  if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
}

LineFile::~LineFile() { close(fd_); }

void LineFile::Append(std::string line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  // Held over the whole loop: write may take part of a line, and another thread's line must not
  // land between the parts.
  std::lock_guard<std::mutex> lock(mutex_);
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t result = write(fd_, line.data() + written, line.size() - written);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return;  // a full disk loses the line, not the request
    written += static_cast<size_t>(result);
  }
}
