#include "platform/sync.h"

#include <condition_variable>

namespace platform {
namespace {

// All events share one lock and one condition variable, so that a thread can
// wait on any set of them; the client has few events and little contention.
std::mutex& EventLock() {
  static std::mutex lock;
  return lock;
}

// Never destroyed: threads that outlive main (those of process-wide services
// ending in exit handlers) still set and wait on events.
std::condition_variable& EventChanged() {
  static auto* const changed = new std::condition_variable;
  return *changed;
}

// Waits on the shared condition until ready() holds or the time-out passes.
template <typename Ready>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout, Ready ready) {
  if (timeout == kInfinite) {
    EventChanged().wait(lock, ready);
    return true;
  }
  return EventChanged().wait_for(lock, timeout, ready);
}

}  // namespace

Event::Event(Kind kind, bool initiallySignalled) : kind_(kind), signalled_(initiallySignalled) {}

void Event::Set() {
  {
    std::lock_guard<std::mutex> lock(EventLock());
    signalled_ = true;
  }
  EventChanged().notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(EventLock());
  signalled_ = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(EventLock());
  return signalled_;
}

bool Event::ConsumeLocked() {
  if (!signalled_) return false;
  if (kind_ == Kind::AutoReset) signalled_ = false;
  return true;
}

bool Event::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(EventLock());
  return WaitUntil(lock, timeout, [this] { return ConsumeLocked(); });
}

std::optional<size_t> WaitAny(std::span<Event* const> events, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(EventLock());
  std::optional<size_t> winner;
  WaitUntil(lock, timeout, [&] {
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i]->ConsumeLocked()) {
        winner = i;
        return true;
      }
    }
    return false;
  });
  return winner;
}

void Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

Thread::Thread(std::function<void()> body) : ended_(std::make_unique<Event>(Event::Kind::ManualReset)) {
  Event* ended = ended_.get();
  thread_ = std::thread([body = std::move(body), ended] {
    // The end is signalled however the body returns.
    struct SignalOnExit {
      Event* event;
      ~SignalOnExit() { event->Set(); }
    } signal{ended};
    body();
  });
}

Thread::~Thread() {
  if (thread_.joinable()) thread_.join();
}

bool Thread::HasEnded() const { return !ended_ || ended_->IsSet(); }

bool Thread::Wait(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  if (!ended_->Wait(timeout)) return false;
  thread_.join();
  return true;
}

}  // namespace platform
