/*
 * Tests how stop reasons, kept as bits, are filtered by a mask and turned into a return value or
 * an exception. The table of cases covers a plain StopSignal. The fixture then covers the signal a
 * worker sees, which combines a parent signal with its owner's stop flag.
 */
#include "threads/stop_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "threads/worker_thread.h"

namespace {

// The reason of the stop exception that the call throws, or nullopt when it throws none.
template <typename Call>
std::optional<unsigned> ThrownReason(Call call) {
  try {
    call();
  } catch (const StopSignal::StopException& stop) {
    return stop.Reason();
  }
  // Not the same as 0, which is the reason of an exception thrown for bits that name no stop.
  return std::nullopt;
}

// The same signal is checked with and without throwing, so each case gives both the returned bits
// and the reason thrown.
struct CheckCase {
  const char* name;
  unsigned signalled;
  unsigned mask;
  unsigned expectedResult;
  std::optional<unsigned> expectedThrownReason;
};

class CheckSignalTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckSignalTest, ReturnsTheObeyedReasonsOrThrowsTheHighestPriority) {
  const CheckCase& c = GetParam();
  StopSignal signal;
  signal.AddReasons(c.signalled);
  EXPECT_EQ(signal.CheckSignal(c.mask, false), c.expectedResult);
  EXPECT_EQ(ThrownReason([&] { signal.CheckSignal(c.mask, true); }), c.expectedThrownReason);
  // Checking consumes nothing.
  EXPECT_EQ(signal.CheckSignal(StopReason::All), c.signalled);
}

// The result is signalled & mask, and the exception carries the lowest named bit of it. With 2 | 4
// signalled under All, the call returns 6 or throws 2. Cancel (8) or an unnamed bit (0x100) alone
// still throws, but with reason 0.
INSTANTIATE_TEST_SUITE_P(
    Priorities, CheckSignalTest,
    ::testing::Values(CheckCase{"Nothing", 0, StopReason::All, 0, std::nullopt},
                      CheckCase{"UserDisconnect", 1, StopReason::All, 1, 1u},
                      CheckCase{"UserDisconnectBeatsAll", 1 | 2 | 4 | 8, StopReason::All, 15, 1u},
                      CheckCase{"ExitBeatsUnexpected", 2 | 4, StopReason::All, 6, 2u},
                      CheckCase{"Unexpected", 4, StopReason::All, 4, 4u},
                      CheckCase{"UnexpectedBeatsCancel", 4 | 8, StopReason::All, 12, 4u},
                      CheckCase{"CancelIsNoStop", 8, StopReason::All, 8, 0u},
                      CheckCase{"UnnamedBitIsNoStop", 0x100, StopReason::All, 0x100, 0u},
                      CheckCase{"MaskLimitsTheChoice", 1 | 2, StopReason::Exit, 2, 2u},
                      CheckCase{"ReasonOutsideMaskIsIgnored", 1, StopReason::Exit | StopReason::Cancel, 0,
                                std::nullopt},
                      CheckCase{"ZeroMaskObeysNothing", 0xFFFFFFFF, 0, 0, std::nullopt}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(StopSignalTest, RemoveReasonsClearsOnlyTheGivenBits) {
  StopSignal signal;
  signal.AddReasons(StopReason::UserDisconnect | StopReason::Exit | StopReason::Cancel);
  // The argument holds the bits to clear, so the complement of Exit leaves Exit alone standing.
  signal.RemoveReasons(~StopReason::Exit);
  EXPECT_EQ(signal.CheckSignal(StopReason::All), StopReason::Exit);
}

TEST(StopSignalTest, GlobalSignalIsOneObject) {
  EXPECT_EQ(&GlobalStopSignal::Shared(), &GlobalStopSignal::Shared());
}

class WorkerThreadStopSignalTest : public ::testing::Test {
 protected:
  StopSignal parent_;
  std::atomic<bool> ownerStopRequested_{false};
  // Declared last because it is built from the two members above and watches them: the tests
  // change those later and expect the signal to notice.
  WorkerThreadStopSignal signal_{parent_, ownerStopRequested_};
};

TEST_F(WorkerThreadStopSignalTest, AddReasonsGoesToTheParentOnly) {
  signal_.AddReasons(StopReason::UnexpectedDisconnect);
  EXPECT_EQ(parent_.CheckSignal(StopReason::All), StopReason::UnexpectedDisconnect);
  // The qualified call bypasses the override and reads the worker signal's own bits, which must
  // stay empty.
  EXPECT_EQ(signal_.StopSignal::CheckSignal(StopReason::All), 0u);
  // The parent holds 4, yet the answer is 1: the worker signal reports that some obeyed reason is
  // set, not which one.
  EXPECT_EQ(signal_.CheckSignal(StopReason::All), 1u);
  EXPECT_EQ(signal_.CheckSignal(StopReason::Exit), 0u);
}

TEST_F(WorkerThreadStopSignalTest, RemoveReasonsClearsTheParentToo) {
  parent_.AddReasons(StopReason::UnexpectedDisconnect | StopReason::Exit);
  signal_.RemoveReasons(StopReason::UnexpectedDisconnect);
  EXPECT_EQ(parent_.CheckSignal(StopReason::All), StopReason::Exit);
}

TEST_F(WorkerThreadStopSignalTest, ParentReasonThrowsItsStopException) {
  parent_.AddReasons(StopReason::Exit | StopReason::UnexpectedDisconnect);
  EXPECT_EQ(ThrownReason([&] { signal_.CheckSignal(StopReason::All, true); }), StopReason::Exit);
}

TEST_F(WorkerThreadStopSignalTest, OwnerStopRequestAbortsBeforeTheParentIsAsked) {
  ownerStopRequested_ = true;
  EXPECT_EQ(signal_.CheckSignal(StopReason::All, false), 1u);
  // The mask limits the parent's reasons only; an owner's request counts even with a mask of 0.
  EXPECT_EQ(signal_.CheckSignal(0, false), 1u);
  parent_.AddReasons(StopReason::UserDisconnect);
  // The parent now has a reason that would throw a StopException, so getting Abort shows that the
  // owner's flag is looked at first.
  EXPECT_THROW(signal_.CheckSignal(StopReason::All, true), IWorkerThread::Abort);
}

}  // namespace
