#pragma once
// The base of every object that owns a worker thread (the transports, the local
// proxy), and the barrier through which the workers of one connection stop
// together.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "threads/stop_signal.h"
#include "platform/sync.h"

// Shared by the workers of one connection attempt and owned by the attempt. The
// counts and flags are touched only under the barrier's lock; the waits poll
// every 100 ms without holding it. Every operation may be called from any thread.
class CleanStopBarrier {
 public:
  CleanStopBarrier() = default;
  CleanStopBarrier(const CleanStopBarrier&) = delete;
  CleanStopBarrier& operator=(const CleanStopBarrier&) = delete;

  // Forgets every worker; called by the owner before each attempt, when none runs.
  void Reset();
  // True once some worker of the group has left its work loop.
  bool IsThreadStopping();
  // Waits until every worker of the group has left its loop: true when all left
  // cleanly, false as soon as one is known to have left dirtily. No time limit.
  bool WaitForAllCleanStop();

  // Called on a worker thread as it begins: counts it as one of the group, unless
  // the group already began to stop (false), since a worker that arrives then
  // could never keep up with the others' phases.
  bool JoinGroup();
  // Called on a worker thread as it leaves its loop.
  void AppendCleanStopFlag(bool cleanly);
  // Called on a worker thread after its StopImminent: counts it as ready, then
  // waits until every worker of the group is ready. No time limit.
  void IndicateReadyAndWaitForAll();

 private:
  platform::Mutex mutex_;
  int threadCount_ = 0;
  int readyCount_ = 0;
  std::vector<bool> cleanStopFlags_;
};

class IWorkerThread {
 public:
  // Thrown when the owner's stop request is found set.
  struct Abort {};

  // A resource failure of connection code, with a message for the log.
  class Error {
   public:
    // The narrow (UTF-8) message is widened.
    explicit Error(const std::string& message);
    const std::wstring& GetMessage() const { return message_; }

   private:
    std::wstring message_;
  };

  IWorkerThread();
  IWorkerThread(const IWorkerThread&) = delete;
  IWorkerThread& operator=(const IWorkerThread&) = delete;
  // Does not stop the thread: the owner calls StopAndWait before destroying.
  virtual ~IWorkerThread();

  // Starts the worker thread and waits until DoStartup has finished. Called on the
  // owner's thread. Throws the stop exception of a reason already signalled (no
  // thread is made then), or Error when the thread cannot be made. True when the
  // worker started and runs on; false when its startup failed and it has ended.
  virtual bool Start(const StopCondition& stopCondition, CleanStopBarrier* barrier);
  // Asks the worker to stop and waits for its thread without time limit. Called
  // on the owner's thread.
  virtual void StopAndWait();
  // Signalled while no worker thread runs: owners wait on it to learn that the
  // worker ended by itself. May be used from any thread.
  virtual platform::Event& StoppedEventHandle();

 protected:
  // All four run on the worker thread.
  // Connects or launches the worker's resource; false on failure.
  virtual bool DoStartup() = 0;
  // Called every 100 ms; false when the worker's own resource has died.
  virtual bool DoPeriodicCheck() = 0;
  // The last work before the whole group goes down cleanly.
  virtual void StopImminent() = 0;
  // Releases everything; cleanly tells whether the worker left its loop because a
  // stop was signalled.
  virtual void DoShutdown(bool cleanly) = 0;

  // The stop signal and reasons of the current run; valid from Start until
  // StopAndWait returns.
  StopSignal& WorkerStopSignal() { return *stopSignal_; }
  StopCondition WorkerStopCondition() { return {stopSignal_.get(), stopReasons_}; }
  // True when the started event is signalled and the stopped event is not.
  bool HasStartedAndRuns() const;

  // The run-time class name of the worker, for log lines.
  std::string ClassName() const;

 private:
  void Thread();
  bool StopWanted(CleanStopBarrier* barrier);
  void MeetGroupAtStop(CleanStopBarrier& barrier, bool cleanly);
  void LogThreadLine(const wchar_t* format) const;
  [[noreturn]] void FailStart(const std::string& what);

  std::unique_ptr<platform::Thread> thread_;
  platform::Event startedEvent_;
  platform::Event stoppedEvent_;
  // Written by the owner's thread, read by the worker's polls.
  std::atomic<bool> stopRequested_{false};
  std::unique_ptr<WorkerThreadStopSignal> stopSignal_;
  unsigned stopReasons_ = 0;
  CleanStopBarrier* barrier_ = nullptr;
};
