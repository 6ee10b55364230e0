#pragma once
// Locks, events and threads with the semantics the connection code was designed
// around: recursive mutexes, manual- and auto-reset events, waiting on several
// events at once, and threads whose end can be tested and waited on.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

namespace platform {

// Waits without a time limit.
inline constexpr std::chrono::milliseconds kInfinite = std::chrono::milliseconds::max();

// A recursive lock: the thread that holds it may take it again.
// May be used from any thread.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() { mutex_.lock(); }
  bool TryLock() { return mutex_.try_lock(); }
  void Unlock() { mutex_.unlock(); }

  // For std::lock_guard and std::unique_lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// An event that threads wait on. A manual-reset event stays signalled until it is
// reset; an auto-reset event releases one waiter and resets itself.
// May be used from any thread.
class Event {
 public:
  enum class Kind { ManualReset, AutoReset };

  explicit Event(Kind kind, bool initiallySignalled = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;

  // True when the event was signalled within the time-out (and, for an
  // auto-reset event, this waiter consumed it).
  bool Wait(std::chrono::milliseconds timeout = kInfinite);

 private:
  friend std::optional<size_t> WaitAny(std::span<Event* const>, std::chrono::milliseconds);
  bool ConsumeLocked();

  const Kind kind_;
  bool signalled_;
};

// Waits until one of the events is signalled and returns its index (the lowest
// one when several are); nullopt when the time-out passes first. An auto-reset
// event that is reported is consumed.
std::optional<size_t> WaitAny(std::span<Event* const> events, std::chrono::milliseconds timeout = kInfinite);

// Sleeps the calling thread.
void Sleep(std::chrono::milliseconds duration);

// A thread whose end can be tested and waited on, like a thread handle.
// Owned by the thread that created it; the destructor waits for the end.
class Thread {
 public:
  Thread() = default;
  // Starts the body at once; the body must not let an exception escape. Throws
  // std::system_error when no thread can be made.
  explicit Thread(std::function<void()> body);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // True while a thread was started and has not been joined.
  bool Exists() const { return thread_.joinable(); }
  // True once the body has returned (or no thread exists).
  bool HasEnded() const;
  // Waits for the body to return; true when it has. Joins it then.
  bool Wait(std::chrono::milliseconds timeout = kInfinite);
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  std::unique_ptr<Event> ended_;
  std::thread thread_;
};

}  // namespace platform

// Holds a Mutex for the scope: waits without a time limit, releases on exit,
// exceptions included.
class AutoMUTEX {
 public:
  explicit AutoMUTEX(platform::Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  AutoMUTEX(const AutoMUTEX&) = delete;
  AutoMUTEX& operator=(const AutoMUTEX&) = delete;
  ~AutoMUTEX() { mutex_.Unlock(); }

 private:
  platform::Mutex& mutex_;
};
