/*
 * Keeps a mask of stop reasons under a lock and turns a signalled reason into its exception. A
 * worker's signal forwards to its parent and also answers to its owner's stop flag, so one check
 * covers both.
 */
#include "threads/stop_signal.h"

#include "threads/worker_thread.h"

unsigned StopSignal::CheckSignal(unsigned reasons, bool throwIfSignalled) {
  unsigned signalled = 0;
  {
    AutoMUTEX lock(mutex_);
    // With reasons_ at 5 and a mask of 6, the result is 4.
    signalled = reasons_ & reasons;
  }
  if (throwIfSignalled && signalled != 0) ThrowStopException(signalled);
  return signalled;
}

void StopSignal::AddReasons(unsigned reasons) {
  AutoMUTEX lock(mutex_);
  reasons_ |= reasons;
}

void StopSignal::RemoveReasons(unsigned reasons) {
  AutoMUTEX lock(mutex_);
  reasons_ &= ~reasons;
}

void StopSignal::ThrowStopException(unsigned signalledReasons) {
  if (signalledReasons & StopReason::UserDisconnect) throw UserDisconnectException();
  if (signalledReasons & StopReason::Exit) throw ExitStopException();
  if (signalledReasons & StopReason::UnexpectedDisconnect) throw UnexpectedDisconnectStopException();
  // Reached by a mask such as Cancel alone, which has no exception of its own.
  throw NoStopException();
}

GlobalStopSignal& GlobalStopSignal::Shared() {
  static GlobalStopSignal shared;
  return shared;
}

WorkerThreadStopSignal::WorkerThreadStopSignal(StopSignal& parent,
                                               const std::atomic<bool>& ownerStopRequested)
    : parent_(parent), ownerStopRequested_(ownerStopRequested) {}

unsigned WorkerThreadStopSignal::CheckSignal(unsigned reasons, bool throwIfSignalled) {
  if (throwIfSignalled && ownerStopRequested_) throw IWorkerThread::Abort();
  const bool parentSignalled = parent_.CheckSignal(reasons, throwIfSignalled) != 0;
  // The parent's mask is folded into 1, so callers cannot tell from the result which reason was
  // signalled.
  return parentSignalled || ownerStopRequested_ ? 1 : 0;
}

void WorkerThreadStopSignal::AddReasons(unsigned reasons) { parent_.AddReasons(reasons); }

void WorkerThreadStopSignal::RemoveReasons(unsigned reasons) {
  StopSignal::RemoveReasons(reasons);
  parent_.RemoveReasons(reasons);
}
