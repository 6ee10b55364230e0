#include "helpers/proxy-engine/client_watcher.h"

#include <fcntl.h>
#include <unistd.h>

namespace proxyengine {
namespace {

// Often enough that a helper outlives its client by no more than a moment.
constexpr auto kParentCheckInterval = std::chrono::milliseconds(200);

}  // namespace

ClientWatcher::ClientWatcher(asio::io_context& io) : output_(io), parentTimer_(io), parent_(::getppid()) {}

void ClientWatcher::Start(std::function<void()> gone) {
  gone_ = std::move(gone);
  WatchOutput();
  WatchParent();
}

void ClientWatcher::Stop() {
  gone_ = nullptr;
  std::error_code ignored;
  output_.close(ignored);
  parentTimer_.cancel();
}

void ClientWatcher::WatchOutput() {
  // A copy of its own, so that closing the watcher leaves standard output open.
  const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  std::error_code error;
  output_.assign(copy, error);
  if (error) {
    ::close(copy);
    return;
  }
  // A pipe's write end wakes only for the error of a missing reader, a socket
  // only for its peer's hang-up. What cannot be waited on (a file) completes at
  // once with an error, as does the close of Stop.
  output_.async_wait(asio::posix::descriptor_base::wait_error, [this](std::error_code waitError) {
    if (!waitError) Gone();
  });
}

void ClientWatcher::WatchParent() {
  parentTimer_.expires_after(kParentCheckInterval);
  parentTimer_.async_wait([this](std::error_code error) {
    if (error) return;
    if (::getppid() != parent_) return Gone();
    WatchParent();
  });
}

void ClientWatcher::Gone() {
  if (!gone_) return;
  const std::function<void()> gone = std::move(gone_);
  Stop();
  gone();
}

}  // namespace proxyengine
