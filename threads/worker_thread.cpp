#include "threads/worker_thread.h"

#include <cxxabi.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "threads/thread_random.h"
#include "diagnostics/log.h"
#include "encoding/encoding.h"

namespace {

constexpr std::chrono::milliseconds kPollInterval(100);
constexpr const wchar_t* kThreadContext = L"IWorkerThread::Thread";

std::wstring Widen(const std::string& text) {
  try {
    return UTF8ToWString(text);
  } catch (const std::exception&) {
    // Not UTF-8: keep every byte visible rather than lose the message.
    return std::wstring(text.begin(), text.end());
  }
}

}  // namespace

void CleanStopBarrier::Reset() {
  AutoMUTEX lock(mutex_);
  threadCount_ = 0;
  readyCount_ = 0;
  cleanStopFlags_.clear();
}

bool CleanStopBarrier::IsThreadStopping() {
  AutoMUTEX lock(mutex_);
  return !cleanStopFlags_.empty();
}

bool CleanStopBarrier::WaitForAllCleanStop() {
  for (;;) {
    bool allLeft = false;
    {
      AutoMUTEX lock(mutex_);
      allLeft = static_cast<int>(cleanStopFlags_.size()) == threadCount_;
      for (bool cleanly : cleanStopFlags_) {
        if (!cleanly) return false;
      }
    }
    if (allLeft) return true;
    platform::Sleep(kPollInterval);
  }
}

bool CleanStopBarrier::JoinGroup() {
  AutoMUTEX lock(mutex_);
  if (!cleanStopFlags_.empty()) return false;
  ++threadCount_;
  return true;
}

void CleanStopBarrier::AppendCleanStopFlag(bool cleanly) {
  AutoMUTEX lock(mutex_);
  cleanStopFlags_.push_back(cleanly);
}

void CleanStopBarrier::IndicateReadyAndWaitForAll() {
  {
    AutoMUTEX lock(mutex_);
    ++readyCount_;
  }
  for (;;) {
    {
      AutoMUTEX lock(mutex_);
      if (readyCount_ == threadCount_) return;
    }
    platform::Sleep(kPollInterval);
  }
}

IWorkerThread::Error::Error(const std::string& message) : message_(Widen(message)) {}

IWorkerThread::IWorkerThread()
    : startedEvent_(platform::Event::Kind::ManualReset, false),
      // A worker that never ran counts as stopped.
      stoppedEvent_(platform::Event::Kind::ManualReset, true) {}

IWorkerThread::~IWorkerThread() = default;

bool IWorkerThread::Start(const StopCondition& stopCondition, CleanStopBarrier* barrier) {
  startedEvent_.Reset();
  stoppedEvent_.Reset();
  stopRequested_ = false;
  barrier_ = barrier;
  stopSignal_ = std::make_unique<WorkerThreadStopSignal>(*stopCondition.signal, stopRequested_);
  stopReasons_ = stopCondition.reasons;
  try {
    stopSignal_->CheckSignal(stopReasons_, true);
    thread_ = std::make_unique<platform::Thread>([this] { Thread(); });
  } catch (const std::system_error& error) {
    FailStart("CreateThread failed (" + std::to_string(error.code().value()) + ")");
  } catch (...) {
    // No thread exists, so the worker is still stopped for whoever waits on it.
    stoppedEvent_.Set();
    throw;
  }
  platform::Event* const events[] = {&startedEvent_, &stoppedEvent_};
  const std::optional<size_t> first = platform::WaitAny(events);
  if (!first) {
    FailStart("WaitForMultipleObjects failed (-1, " + std::to_string(errno) + ")");
  }
  if (*first == 1) {
    StopAndWait();
    return false;
  }
  return true;
}

void IWorkerThread::FailStart(const std::string& what) {
  StopAndWait();
  stoppedEvent_.Set();
  throw Error(ClassName() + "::IWorkerThread::Start: " + what);
}

void IWorkerThread::StopAndWait() {
  stopRequested_ = true;
  if (thread_) {
    thread_->Wait();
    thread_.reset();
  }
  stopSignal_.reset();
}

platform::Event& IWorkerThread::StoppedEventHandle() { return stoppedEvent_; }

bool IWorkerThread::HasStartedAndRuns() const { return startedEvent_.IsSet() && !stoppedEvent_.IsSet(); }

std::string IWorkerThread::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

void IWorkerThread::LogThreadLine(const wchar_t* format) const {
  PostLogMessage(LogSensitivity::Plain, true, format, ClassName(), kThreadContext);
}

bool IWorkerThread::StopWanted(CleanStopBarrier* barrier) {
  return stopSignal_->CheckSignal(stopReasons_, false) != 0 ||
         (barrier != nullptr && barrier->IsThreadStopping());
}

void IWorkerThread::Thread() {
  SeedThreadRandom(static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id()) +
                                         static_cast<size_t>(std::time(nullptr))));
  const bool lateToGroup = barrier_ != nullptr && !barrier_->JoinGroup();
  CleanStopBarrier* const barrier = lateToGroup ? nullptr : barrier_;
  bool cleanly = false;
  try {
    if (lateToGroup || StopWanted(barrier)) throw Abort();
    if (DoStartup()) {
      startedEvent_.Set();
      for (;;) {
        platform::Sleep(kPollInterval);
        if (StopWanted(barrier)) {
          cleanly = true;
          LogThreadLine(L"%S::%s: CheckSignal or IsThreadStopping returned true");
          break;
        }
        if (!DoPeriodicCheck()) {
          LogThreadLine(L"%S::%s: DoPeriodicCheck returned false");
          break;
        }
      }
    }
  } catch (...) {
    // Whatever ended the work, the worker still meets its group and shuts down.
  }
  if (barrier != nullptr) MeetGroupAtStop(*barrier, cleanly);
  try {
    DoShutdown(cleanly);
  } catch (...) {
    // The stopped event below must fire whatever the shutdown did.
  }
  stoppedEvent_.Set();
}

void IWorkerThread::MeetGroupAtStop(CleanStopBarrier& barrier, bool cleanly) {
  barrier.AppendCleanStopFlag(cleanly);
  if (!cleanly) return;
  LogThreadLine(L"%S::%s: Waiting for all threads to indicate clean stop");
  if (!barrier.WaitForAllCleanStop()) return;
  LogThreadLine(L"%S::%s: All threads indicated clean stop");
  try {
    StopImminent();
  } catch (...) {
    // The others wait for this worker to be ready, so it must get there.
  }
  LogThreadLine(L"%S::%s: Waiting for all threads to indicate ready to stop");
  barrier.IndicateReadyAndWaitForAll();
}
