// The main of every test executable: each test case gets its own sandbox and a
// watchdog that aborts a hanging case and says how far it got.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace tovtest {
namespace {

std::mutex g_progressLock;
std::string g_progress = "(start)";

// Aborts the process when a case runs longer than its limit
// ($TOV_TEST_WATCHDOG_SECONDS, default 100 s, below CTest's own time-out so that
// the note is printed).
class Watchdog {
 public:
  explicit Watchdog(std::string testName) : name_(std::move(testName)) {
    const char* limit = std::getenv("TOV_TEST_WATCHDOG_SECONDS");
    seconds_ = limit ? std::atoi(limit) : 100;
    thread_ = std::thread([this] { Watch(); });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_for(lock, std::chrono::seconds(seconds_), [this] { return done_; })) return;
    std::lock_guard<std::mutex> progressLock(g_progressLock);
    std::fprintf(stderr, "\nWATCHDOG: %s ran longer than %d s; last progress: %s\n", name_.c_str(), seconds_,
                 g_progress.c_str());
    std::fflush(stderr);
    std::abort();
  }

  std::string name_;
  int seconds_ = 100;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

class SandboxPerTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& info) override {
    Progress("(start)");
    sandbox_ = std::make_unique<Sandbox>();
    watchdog_ = std::make_unique<Watchdog>(std::string(info.test_suite_name()) + "." + info.name());
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    watchdog_.reset();
    sandbox_.reset();
  }

 private:
  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<Watchdog> watchdog_;
};

}  // namespace

void Progress(const std::string& note) {
  std::lock_guard<std::mutex> lock(g_progressLock);
  g_progress = note;
}

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds deadline,
             std::chrono::milliseconds interval) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= end) return predicate();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace tovtest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new tovtest::SandboxPerTest);
  return RUN_ALL_TESTS();
}
