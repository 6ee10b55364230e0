#pragma once
// Tells a helper program that its client has gone: the client reads the
// program's standard output through a pipe, which reports an error to the
// writer once no reader is left, and the client is the program's parent, so
// its end changes the parent. A helper whose client was killed would otherwise
// hold its ports and its tunnel until the next start killed it.
//
// The parent is polled rather than left to a parent-death signal: that signal
// follows the thread that started the program, which may end long before the
// client does.

#include <asio.hpp>

#include <sys/types.h>

#include <functional>

namespace proxyengine {

// Everything here runs on the io_context's thread.
class ClientWatcher {
 public:
  explicit ClientWatcher(asio::io_context& io);
  ClientWatcher(const ClientWatcher&) = delete;
  ClientWatcher& operator=(const ClientWatcher&) = delete;

  // Begins watching; `gone` runs once, on the io_context's thread, when the
  // client has gone. Standard output that is no pipe or socket (a file, say)
  // tells nothing, and then only the parent is watched.
  void Start(std::function<void()> gone);
  // Stops watching; `gone` is not called after this.
  void Stop();

 private:
  void WatchOutput();
  void WatchParent();
  void Gone();

  asio::posix::stream_descriptor output_;
  asio::steady_timer parentTimer_;
  const pid_t parent_;
  std::function<void()> gone_;
};

}  // namespace proxyengine
