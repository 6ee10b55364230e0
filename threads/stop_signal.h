#pragma once
// Cooperative stopping. No thread is ever killed: every long operation polls a
// stop signal, and a reason it obeys travels up its call stack as one of the stop
// exceptions, which tells the connection manager what to do next.

#include <atomic>
#include <exception>

#include "platform/sync.h"

// Bits of a reason mask; masks combine with "|".
namespace StopReason {
inline constexpr unsigned UserDisconnect = 1;
inline constexpr unsigned Exit = 2;
inline constexpr unsigned UnexpectedDisconnect = 4;
inline constexpr unsigned Cancel = 8;
inline constexpr unsigned All = 0xFFFFFFFF;
}  // namespace StopReason

// A mask of the reasons signalled so far. Every operation may be called from any
// thread; each takes the signal's own lock.
class StopSignal {
 public:
  class StopException : public std::exception {
   public:
    // The reason bit the exception stands for (0 for a reason without a name).
    virtual unsigned Reason() const = 0;
  };
  class NoStopException : public StopException {
   public:
    unsigned Reason() const override { return 0; }
  };
  class UserDisconnectException : public StopException {
   public:
    unsigned Reason() const override { return StopReason::UserDisconnect; }
  };
  class ExitStopException : public StopException {
   public:
    unsigned Reason() const override { return StopReason::Exit; }
  };
  class UnexpectedDisconnectStopException : public StopException {
   public:
    unsigned Reason() const override { return StopReason::UnexpectedDisconnect; }
  };

  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  virtual ~StopSignal() = default;

  // The signalled reasons within the mask. With throwIfSignalled and a non-zero
  // result, throws the exception of its highest-priority bit instead
  // (UserDisconnect, then Exit, then UnexpectedDisconnect, then any other).
  virtual unsigned CheckSignal(unsigned reasons, bool throwIfSignalled = false);
  virtual void AddReasons(unsigned reasons);
  virtual void RemoveReasons(unsigned reasons);

  // Throws the stop exception that CheckSignal chooses for a non-zero mask.
  [[noreturn]] static void ThrowStopException(unsigned signalledReasons);

 private:
  platform::Mutex mutex_;
  unsigned reasons_ = 0;
};

// The one signal of the process, which every connection's workers hang from.
class GlobalStopSignal : public StopSignal {
 public:
  // Created on first use, destroyed at exit. May be called from any thread.
  static GlobalStopSignal& Shared();

 private:
  GlobalStopSignal() = default;
};

// The signal of one run of a worker thread. Whatever the worker signals goes to
// the parent, where the connection manager sees it; checks also answer to the
// owner's own stop request. May be used from any thread.
class WorkerThreadStopSignal : public StopSignal {
 public:
  // Neither the parent nor the flag is owned; both outlive this signal.
  WorkerThreadStopSignal(StopSignal& parent, const std::atomic<bool>& ownerStopRequested);

  // With throwIfSignalled and the owner's stop requested, throws
  // IWorkerThread::Abort before the parent is asked. Otherwise 1 when the parent
  // reports a reason within the mask or the owner's stop is requested, else 0.
  unsigned CheckSignal(unsigned reasons, bool throwIfSignalled = false) override;
  // Passes the reasons to the parent only.
  void AddReasons(unsigned reasons) override;
  // Clears the reasons here and in the parent.
  void RemoveReasons(unsigned reasons) override;

 private:
  StopSignal& parent_;
  const std::atomic<bool>& ownerStopRequested_;
};

// What a long operation polls: the signal and the reasons its holder obeys.
// A plain pair, passed by value.
struct StopCondition {
  StopSignal* signal = nullptr;
  unsigned reasons = 0;
};
