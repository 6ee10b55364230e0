/*
 * Tests a worker's life from Start through its periodic checks to DoShutdown, alone and in a group
 * that shares a CleanStopBarrier. RecordingWorker counts the calls it gets on its own thread and
 * lets a test script their results. The tests start workers on the process-wide stop signal, cause
 * a stop, wait for the stopped event and only then compare what was recorded. The flag given to
 * DoShutdown tells a requested stop (true) from a failure (false).
 */
#include "threads/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/log_lines.h"
#include "tests/support/wait_for.h"

namespace coretest {

using tovtest::LogLines;

using namespace std::chrono_literals;

// An upper bound only: a wait ends as soon as its event is set, so a passing test does not take
// this long.
constexpr auto kDeadline = 20s;

// A worker whose every step is recorded and whose startup and periodic check can
// be scripted.
class RecordingWorker : public IWorkerThread {
 public:
  // Atomic because a test changes these while the worker's thread reads them.
  std::atomic<bool> startupSucceeds{true};
  std::atomic<bool> resourceAlive{true};
  // Runs inside StopImminent, before it is counted.
  std::function<void()> onStopImminent;

  int Startups() const { return startups_; }
  int PeriodicChecks() const { return periodicChecks_; }
  int StopImminents() const { return stopImminents_; }
  // Returns a copy made under the lock, since DoShutdown may append from the worker's thread at
  // the same moment.
  std::vector<bool> Shutdowns() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shutdowns_;
  }
  bool IsStopped() { return StoppedEventHandle().IsSet(); }
  using IWorkerThread::ClassName;
  using IWorkerThread::HasStartedAndRuns;

 protected:
  bool DoStartup() override {
    ++startups_;
    return startupSucceeds;
  }
  bool DoPeriodicCheck() override {
    ++periodicChecks_;
    return resourceAlive;
  }
  void StopImminent() override {
    if (onStopImminent) onStopImminent();
    ++stopImminents_;
  }
  void DoShutdown(bool cleanly) override {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdowns_.push_back(cleanly);
  }

 private:
  std::atomic<int> startups_{0};
  std::atomic<int> periodicChecks_{0};
  std::atomic<int> stopImminents_{0};
  std::mutex mutex_;
  std::vector<bool> shutdowns_;
};

// Two kinds, so that the log lines of each can be told apart.
class TunnelWorker final : public RecordingWorker {};
class ProxyWorker final : public RecordingWorker {};

// The fixture owns the workers of a test and stops each before it is destroyed,
// also when a check fails.
class WorkerThreadTest : public ::testing::Test {
 protected:
  // The signal outlives each test, and a reason left over from an earlier one would make Start
  // throw.
  void SetUp() override { GlobalStopSignal::Shared().RemoveReasons(StopReason::All); }
  void TearDown() override {
    // Every worker is stopped before any is destroyed. A running thread calls overrides of the
    // derived class, which must not happen once its destructor has begun, and one worker's
    // callback may read another worker.
    for (auto& worker : workers_) worker->StopAndWait();
    workers_.clear();
    GlobalStopSignal::Shared().RemoveReasons(StopReason::All);
  }

  template <typename Worker>
  Worker& NewWorker() {
    auto worker = std::make_unique<Worker>();
    // The vector may move its pointers as it grows, but the worker itself stays put, so the
    // reference holds until TearDown clears the list.
    Worker& made = *worker;
    workers_.push_back(std::move(worker));
    return made;
  }

  // A null barrier makes the worker independent of any group. The reasons are the mask of stops it
  // obeys.
  static bool StartOn(RecordingWorker& worker, CleanStopBarrier* barrier,
                      unsigned reasons = StopReason::All) {
    return worker.Start({&GlobalStopSignal::Shared(), reasons}, barrier);
  }

  static std::wstring Line(RecordingWorker& worker, const std::wstring& what) {
    // Copying character by character is enough for the ASCII type name. For a TunnelWorker the
    // line begins "DEBUG: coretest::TunnelWorker::IWorkerThread::Thread: ".
    const std::string name = worker.ClassName();
    return L"DEBUG: " + std::wstring(name.begin(), name.end()) + L"::IWorkerThread::Thread: " + what;
  }

  // Outlive the workers that use them.
  CleanStopBarrier barrier_;
  // These two stand in for locals of a test body. When an ASSERT fails, the body returns and its
  // locals die while workers still run until TearDown; callbacks that write here stay valid.
  std::atomic<bool> flag_{false};
  std::atomic<int> number_{-1};
  std::vector<std::unique_ptr<RecordingWorker>> workers_;
};

TEST_F(WorkerThreadTest, ClassNameIsTheConcreteType) {
  TunnelWorker& worker = NewWorker<TunnelWorker>();
  EXPECT_EQ(worker.ClassName(), "coretest::TunnelWorker");
}

TEST_F(WorkerThreadTest, StopReachesEveryWorkerAtItsNextPoll) {
  std::vector<TunnelWorker*> workers;
  for (int i = 0; i < 3; ++i) {
    workers.push_back(&NewWorker<TunnelWorker>());
    ASSERT_TRUE(StartOn(*workers.back(), nullptr));
  }
  // A second check shows that the worker is going round its loop and not just past its first poll.
  ASSERT_TRUE(tovtest::WaitFor([&] { return workers[0]->PeriodicChecks() >= 2; }, kDeadline));
  EXPECT_FALSE(workers[0]->IsStopped());

  GlobalStopSignal::Shared().AddReasons(StopReason::UserDisconnect);
  for (TunnelWorker* worker : workers) {
    ASSERT_TRUE(worker->StoppedEventHandle().Wait(kDeadline));
    EXPECT_EQ(worker->Shutdowns(), std::vector<bool>{true});
    // Without a barrier there is no group to prepare for, so StopImminent is not called even
    // though the stop is clean.
    EXPECT_EQ(worker->StopImminents(), 0);
  }
}

TEST_F(WorkerThreadTest, StartAfterStopAndWaitRunsAgain) {
  TunnelWorker& worker = NewWorker<TunnelWorker>();
  for (int run = 1; run <= 2; ++run) {
    ASSERT_TRUE(StartOn(worker, nullptr));
    // Checked without waiting: when Start returns true, startup is over and the worker already
    // counts as running.
    EXPECT_FALSE(worker.IsStopped());
    EXPECT_TRUE(worker.HasStartedAndRuns());
    worker.StopAndWait();
    EXPECT_TRUE(worker.IsStopped());
    EXPECT_FALSE(worker.HasStartedAndRuns());
    EXPECT_EQ(worker.Startups(), run);
  }
  // Stopped by its owner: it left its loop because a stop was asked for.
  EXPECT_EQ(worker.Shutdowns(), (std::vector<bool>{true, true}));
}

// A thrownReason of nullopt means that Start must succeed; 0 means that it must throw, though with
// no named stop.
struct SignalledAtStartCase {
  const char* name;
  unsigned signalled;
  unsigned obeyed;
  std::optional<unsigned> thrownReason;
};

class SignalledAtStartTest : public WorkerThreadTest,
                             public ::testing::WithParamInterface<SignalledAtStartCase> {};

TEST_P(SignalledAtStartTest, AnObeyedReasonThrowsFromStartAndMakesNoThread) {
  const SignalledAtStartCase& c = GetParam();
  GlobalStopSignal::Shared().AddReasons(c.signalled);
  TunnelWorker& worker = NewWorker<TunnelWorker>();
  std::optional<unsigned> thrownReason;
  bool started = false;
  try {
    started = StartOn(worker, nullptr, c.obeyed);
  } catch (const StopSignal::StopException& stop) {
    thrownReason = stop.Reason();
  }
  EXPECT_EQ(thrownReason, c.thrownReason);
  if (c.thrownReason) {
    EXPECT_FALSE(started);
    // The worker must count as stopped although it never ran, and StopAndWait must return at once
    // instead of waiting for a thread.
    EXPECT_TRUE(worker.IsStopped());
    // No thread was made, so nothing of the worker ever runs.
    worker.StopAndWait();
    EXPECT_EQ(worker.Startups(), 0);
    EXPECT_TRUE(worker.Shutdowns().empty());
  } else {
    EXPECT_TRUE(started);
  }
}

// ExitAndUnexpected signals 2 | 4 and throws 2, the stronger reason. Cancel throws with reason 0.
// NotObeyed signals 1 but obeys 2, so nothing matches and the worker starts; TearDown stops it.
INSTANTIATE_TEST_SUITE_P(
    Reasons, SignalledAtStartTest,
    ::testing::Values(
        SignalledAtStartCase{"UserDisconnect", StopReason::UserDisconnect, StopReason::All, 1u},
        SignalledAtStartCase{"ExitAndUnexpected", StopReason::Exit | StopReason::UnexpectedDisconnect,
                             StopReason::All, 2u},
        SignalledAtStartCase{"Cancel", StopReason::Cancel, StopReason::All, 0u},
        SignalledAtStartCase{"NotObeyed", StopReason::UserDisconnect, StopReason::Exit, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerThreadTest, FailedStartupMakesStartFalseAndShutsDownDirtily) {
  TunnelWorker& worker = NewWorker<TunnelWorker>();
  worker.startupSucceeds = false;
  EXPECT_FALSE(StartOn(worker, nullptr));
  EXPECT_TRUE(worker.IsStopped());
  EXPECT_EQ(worker.Startups(), 1);
  EXPECT_EQ(worker.PeriodicChecks(), 0);
  // DoShutdown runs even after a failed DoStartup, so a worker's shutdown has to cope with a
  // startup that got only part of the way.
  EXPECT_EQ(worker.Shutdowns(), std::vector<bool>{false});
}

TEST_F(WorkerThreadTest, DeadResourceEndsTheWorkerDirtily) {
  LogLines log;
  TunnelWorker& worker = NewWorker<TunnelWorker>();
  ASSERT_TRUE(StartOn(worker, nullptr));
  // Changed while the worker runs; its next periodic check returns false and ends the loop.
  worker.resourceAlive = false;
  ASSERT_TRUE(worker.StoppedEventHandle().Wait(kDeadline));
  EXPECT_EQ(worker.Shutdowns(), std::vector<bool>{false});
  EXPECT_EQ(log.Count(Line(worker, L"DoPeriodicCheck returned false")), 1);
}

// Two workers of one connection, and what each sees when the group goes down.
struct GroupStopCase {
  const char* name;
  bool tunnelDies;  // else a user disconnect stops both
  bool tunnelShutdownClean;
  bool proxyShutdownClean;
  // Also how often each worker logs the two phases that follow a clean meeting at the barrier:
  // once, or not at all when a member died.
  int stopImminentsEach;
};

class GroupStopTest : public WorkerThreadTest, public ::testing::WithParamInterface<GroupStopCase> {};

TEST_P(GroupStopTest, WorkersMeetAtTheBarrier) {
  const GroupStopCase& c = GetParam();
  LogLines log;
  CleanStopBarrier& barrier = barrier_;
  TunnelWorker& tunnel = NewWorker<TunnelWorker>();
  ProxyWorker& proxy = NewWorker<ProxyWorker>();
  // The tunnel must still be up while the proxy does its last work.
  std::atomic<bool>& tunnelDownDuringStopImminent = flag_;
  proxy.onStopImminent = [&] {
    // The pause widens the window: a tunnel that did not wait for the proxy would shut down within
    // it and be caught by the next line.
    platform::Sleep(300ms);
    if (!tunnel.Shutdowns().empty()) tunnelDownDuringStopImminent = true;
  };
  ASSERT_TRUE(StartOn(tunnel, &barrier));
  ASSERT_TRUE(StartOn(proxy, &barrier));

  if (c.tunnelDies) {
    tunnel.resourceAlive = false;
  } else {
    GlobalStopSignal::Shared().AddReasons(StopReason::UserDisconnect);
  }
  // Both must have stopped before the records are read, as they are still being written until
  // then.
  ASSERT_TRUE(tunnel.StoppedEventHandle().Wait(kDeadline));
  ASSERT_TRUE(proxy.StoppedEventHandle().Wait(kDeadline));

  EXPECT_EQ(tunnel.Shutdowns(), std::vector<bool>{c.tunnelShutdownClean});
  EXPECT_EQ(proxy.Shutdowns(), std::vector<bool>{c.proxyShutdownClean});
  EXPECT_EQ(tunnel.StopImminents(), c.stopImminentsEach);
  EXPECT_EQ(proxy.StopImminents(), c.stopImminentsEach);
  EXPECT_FALSE(tunnelDownDuringStopImminent);

  const int cleanPhases = c.stopImminentsEach;
  EXPECT_EQ(log.Count(Line(tunnel, L"DoPeriodicCheck returned false")), c.tunnelDies ? 1 : 0);
  EXPECT_EQ(log.Count(Line(tunnel, L"CheckSignal or IsThreadStopping returned true")), c.tunnelDies ? 0 : 1);
  // Expected in both cases. When the tunnel dies nobody signals a reason, so the proxy must learn
  // of the stop through the barrier they share.
  EXPECT_EQ(log.Count(Line(proxy, L"CheckSignal or IsThreadStopping returned true")), 1);
  // The proxy waits for the others either way, but the lines checked below follow only when every
  // member stopped cleanly.
  EXPECT_EQ(log.Count(Line(proxy, L"Waiting for all threads to indicate clean stop")), 1);
  for (RecordingWorker* worker : std::vector<RecordingWorker*>{&tunnel, &proxy}) {
    EXPECT_EQ(log.Count(Line(*worker, L"All threads indicated clean stop")), cleanPhases);
    EXPECT_EQ(log.Count(Line(*worker, L"Waiting for all threads to indicate ready to stop")), cleanPhases);
  }
}

// In TunnelDies the tunnel shuts down with false and the proxy, which was asked to stop, with
// true. One unclean member is enough to skip StopImminent for both.
INSTANTIATE_TEST_SUITE_P(Outcomes, GroupStopTest,
                         ::testing::Values(GroupStopCase{"StopSignalled", false, true, true, 1},
                                           GroupStopCase{"TunnelDies", true, false, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerThreadTest, WorkerStartedAfterItsGroupBeganToStopNeverStarts) {
  CleanStopBarrier& barrier = barrier_;
  TunnelWorker& tunnel = NewWorker<TunnelWorker>();
  ASSERT_TRUE(StartOn(tunnel, &barrier));
  // An unclean end of one member marks the whole barrier as stopping, and that mark remains after
  // the tunnel is gone.
  tunnel.resourceAlive = false;
  ASSERT_TRUE(tunnel.StoppedEventHandle().Wait(kDeadline));

  ProxyWorker& proxy = NewWorker<ProxyWorker>();
  EXPECT_FALSE(StartOn(proxy, &barrier));
  EXPECT_EQ(proxy.Startups(), 0);
  // Unlike a Start that throws, a refused one still calls DoShutdown, with false, although
  // DoStartup was skipped.
  EXPECT_EQ(proxy.Shutdowns(), std::vector<bool>{false});
}

// A worker that arrives while the others are in their last phases must not keep
// them waiting for a readiness it will never report.
TEST_F(WorkerThreadTest, LateWorkerDoesNotHoldUpAGroupThatStopsCleanly) {
  CleanStopBarrier& barrier = barrier_;
  TunnelWorker& tunnel = NewWorker<TunnelWorker>();
  ProxyWorker& proxy = NewWorker<ProxyWorker>();
  // Made here and not in the callback, because NewWorker changes the fixture's list without a lock
  // and the callback runs on the proxy's thread.
  ProxyWorker& late = NewWorker<ProxyWorker>();
  // Begins at -1, so a callback that never ran cannot pass for a refused start (0); 1 would mean
  // that the late worker started.
  std::atomic<int>& lateStartResult = number_;
  proxy.onStopImminent = [&] {
    // Obeys only Cancel, so the user disconnect does not keep it from starting.
    lateStartResult = late.Start({&GlobalStopSignal::Shared(), StopReason::Cancel}, &barrier) ? 1 : 0;
  };
  ASSERT_TRUE(StartOn(tunnel, &barrier));
  ASSERT_TRUE(StartOn(proxy, &barrier));

  GlobalStopSignal::Shared().AddReasons(StopReason::UserDisconnect);
  tovtest::Progress("waiting for the group to stop");
  ASSERT_TRUE(tunnel.StoppedEventHandle().Wait(kDeadline));
  ASSERT_TRUE(proxy.StoppedEventHandle().Wait(kDeadline));
  // The callback runs before the proxy's stopped event is set, so the result is final here.
  EXPECT_EQ(lateStartResult, 0);
  EXPECT_EQ(late.Startups(), 0);
  EXPECT_EQ(late.Shutdowns(), std::vector<bool>{false});
  // The refused worker's own unclean shutdown must not spoil the clean stop that the other two had
  // already agreed on.
  EXPECT_EQ(tunnel.Shutdowns(), std::vector<bool>{true});
  EXPECT_EQ(proxy.Shutdowns(), std::vector<bool>{true});
}

TEST(WorkerThreadErrorTest, MessageIsWidenedFromUtf8) {
  EXPECT_EQ(IWorkerThread::Error("LocalProxy::Start failed").GetMessage(), L"LocalProxy::Start failed");
  // The bytes C3 A9 are one character in UTF-8, so five bytes become four wide characters.
  EXPECT_EQ(IWorkerThread::Error("caf\xc3\xa9").GetMessage(), L"caf\u00e9");
  // Bytes that are not UTF-8 stay visible instead of being lost.
  EXPECT_EQ(IWorkerThread::Error("a\xff").GetMessage().size(), 2u);
}

}  // namespace coretest
