#pragma once
// A lock with a name, shared by every thread and process of the user, and
// re-entrant for the thread that holds it. Backed by a process-local recursive
// lock plus flock() on a file in the private runtime folder ($XDG_RUNTIME_DIR,
// else in the user's home: never a folder where another user could create the
// files first and so keep the client from starting).

#include <memory>
#include <string>

namespace platform {

class NamedMutex {
 public:
  // Opens the lock called `name` (any text, for example "Local\ServerListMutex-VPN").
  // Throws std::runtime_error when the private runtime folder or the lock file
  // cannot be had.
  explicit NamedMutex(const std::string& name);
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex();

  // True when the name was already open elsewhere (another NamedMutex object of
  // this or another process) when this one was made: the single-instance test.
  bool AlreadyExisted() const;

  // Waits without a time limit. May be called from any thread.
  void Lock();
  void Unlock();

  // For std::lock_guard.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
