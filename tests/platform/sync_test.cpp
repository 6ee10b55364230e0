/*
 * Tests the recursive mutex, its scoped guard, manual-reset and auto-reset events, WaitAny and the
 * thread wrapper. Worker threads report through atomics, or through plain variables that are read
 * only after the thread has been waited for. Claims that something stays blocked are checked by
 * waiting a short while for it not to happen, and claims that it proceeds by a much longer limit.
 * Several tests rely on the Thread destructor waiting for the body, so declaration order and
 * scopes matter.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "tests/support/wait_for.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;

// Long enough that a thread which should not get through would have done so.
constexpr auto kNegativeWait = 200ms;
constexpr auto kDeadline = 30s;

TEST(Mutex, IsRecursiveAndHeldUntilTheLastUnlock) {
  Mutex mutex;
  mutex.Lock();
  EXPECT_TRUE(mutex.TryLock());
  // Starts as true, so the false expected below proves that the other thread ran and was refused.
  std::atomic<bool> other{true};
  // The attempt needs a second thread, as the owner's own TryLock would succeed recursively. Wait
  // finishes that thread before the result is read.
  Thread([&] { other = mutex.TryLock(); }).Wait();
  EXPECT_FALSE(other);
  mutex.Unlock();
  Thread([&] { other = mutex.TryLock(); }).Wait();
  EXPECT_FALSE(other) << "released after one of two unlocks";
  mutex.Unlock();
  Thread([&] {
    other = mutex.TryLock();
    // The unlock belongs in this thread, which is the one that took the lock.
    if (other) mutex.Unlock();
  }).Wait();
  EXPECT_TRUE(other);
}

TEST(AutoMUTEX, ReleasesOnExceptionsToo) {
  Mutex mutex;
  // Unwinding destroys the guard before the exception is caught, so the mutex should be free by
  // the time the thread below tries it.
  EXPECT_THROW(
      {
        AutoMUTEX guard(mutex);
        throw std::runtime_error("leaving the scope");
      },
      std::runtime_error);
  std::atomic<bool> free{false};
  Thread([&] {
    free = mutex.TryLock();
    if (free) mutex.Unlock();
  }).Wait();
  EXPECT_TRUE(free);
}

TEST(Mutex, ExcludesThreads) {
  Mutex mutex;
  // Deliberately not atomic: only the mutex keeps the increments from being lost.
  long counter = 0;
  {
    // Leaving this block destroys the threads, which waits for them, so the counter is read after
    // all 8 * 5000 = 40000 increments.
    std::vector<std::unique_ptr<Thread>> threads;
    for (int t = 0; t < 8; ++t) {
      threads.push_back(std::make_unique<Thread>([&] {
        for (int i = 0; i < 5000; ++i) {
          AutoMUTEX outer(mutex);
          // Locks again in the same thread; releasing this guard must leave the outer one holding
          // the mutex.
          AutoMUTEX inner(mutex);
          ++counter;
        }
      }));
    }
  }
  EXPECT_EQ(counter, 8 * 5000);
}

TEST(Event, ManualResetReleasesEveryWaiterAndStaysSet) {
  Event event(Event::Kind::ManualReset);
  std::atomic<int> released{0};
  // Declared after the event and the counter, so the threads are joined before what they use is
  // destroyed.
  std::vector<std::unique_ptr<Thread>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::make_unique<Thread>([&] {
      if (event.Wait()) ++released;
    }));
  }
  EXPECT_FALSE(tovtest::WaitFor([&] { return released > 0; }, kNegativeWait));
  event.Set();
  EXPECT_TRUE(tovtest::WaitFor([&] { return released == 4; }, kDeadline));
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(event.Wait(0ms));
  event.Reset();
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.Wait(10ms));
}

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
  Event event(Event::Kind::AutoReset);
  std::atomic<int> released{0};
  std::vector<std::unique_ptr<Thread>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<Thread>([&] {
      if (event.Wait()) ++released;
    }));
  }
  // Each round sets the event once, waits until the count reaches expected, then checks that no
  // further waiter slips through. In round 2 the count must go from 1 to 2 and stay there.
  for (int expected = 1; expected <= 3; ++expected) {
    event.Set();
    EXPECT_TRUE(tovtest::WaitFor([&] { return released == expected; }, kDeadline));
    EXPECT_FALSE(tovtest::WaitFor([&] { return released > expected; }, kNegativeWait));
  }
  EXPECT_FALSE(event.IsSet()) << "the last waiter consumed the signal";
}

TEST(Event, InitialStateAndTimeouts) {
  Event set(Event::Kind::AutoReset, true);
  EXPECT_TRUE(set.Wait(0ms));
  EXPECT_FALSE(set.Wait(0ms)) << "an auto-reset event is consumed by its waiter";
  Event unset(Event::Kind::ManualReset);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(unset.Wait(50ms));
  // Only a lower bound is checked, as scheduling can make the wait longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(WaitAny, ReportsTheLowestSignalledEventAndConsumesOnlyThatOne) {
  Event first(Event::Kind::AutoReset);
  Event second(Event::Kind::ManualReset);
  Event third(Event::Kind::AutoReset);
  Event* events[] = {&first, &second, &third};
  // Set in reverse of the array order, so reporting index 0 first shows that position decides, not
  // which event was set earliest.
  third.Set();
  second.Set();
  first.Set();
  EXPECT_EQ(WaitAny(events, 0ms), 0u);
  EXPECT_EQ(WaitAny(events, 0ms), 1u);
  EXPECT_EQ(WaitAny(events, 0ms), 1u) << "a manual-reset event stays signalled";
  EXPECT_TRUE(third.IsSet()) << "an event that was not reported is not consumed";
  second.Reset();
  // With first consumed and second reset, only third is left, at index 2. Reporting it consumes
  // it, so the next call times out with nullopt.
  EXPECT_EQ(WaitAny(events, 0ms), 2u);
  EXPECT_EQ(WaitAny(events, 10ms), std::nullopt);
}

TEST(WaitAny, WakesWhenAnotherThreadSetsAnEvent) {
  Event stop(Event::Kind::ManualReset);
  Event work(Event::Kind::AutoReset);
  Event* events[] = {&stop, &work};
  // Written by the waiter without a lock, so it may be read only after the wait on that thread has
  // succeeded.
  std::optional<size_t> woken;
  Thread waiter([&] { woken = WaitAny(events); });
  EXPECT_FALSE(waiter.Wait(kNegativeWait));
  work.Set();
  ASSERT_TRUE(waiter.Wait(kDeadline));
  EXPECT_EQ(woken, 1u);
  EXPECT_FALSE(work.IsSet());
}

TEST(Thread, TellsItsEndAndCanBeWaitedOn) {
  Event release(Event::Kind::ManualReset);
  Thread thread([&] { release.Wait(); });
  EXPECT_TRUE(thread.Exists());
  EXPECT_FALSE(thread.HasEnded());
  EXPECT_NE(thread.Id(), std::this_thread::get_id());
  EXPECT_FALSE(thread.Wait(50ms));
  EXPECT_TRUE(thread.Exists()) << "a wait that timed out does not join";
  release.Set();
  // A successful wait also joins, after which Exists is false and a further wait returns true at
  // once.
  EXPECT_TRUE(thread.Wait(kDeadline));
  EXPECT_TRUE(thread.HasEnded());
  EXPECT_FALSE(thread.Exists());
  EXPECT_TRUE(thread.Wait(0ms));
}

TEST(Thread, AnEmptyThreadHasEndedAndTheDestructorWaitsForTheBody) {
  Thread none;
  EXPECT_FALSE(none.Exists());
  EXPECT_TRUE(none.HasEnded());
  EXPECT_TRUE(none.Wait(0ms));
  std::atomic<bool> finished{false};
  {
    // The sleep makes it likely that the block ends while the body still runs, so finished is true
    // only if the destructor waited.
    Thread slow([&] {
      Sleep(50ms);
      finished = true;
    });
  }
  EXPECT_TRUE(finished);
}

}  // namespace
