/*
 * Runs connection attempts on threads of their own and reports the first success it sees. A thread
 * stores its outcome and signals finished_, which wakes the loop in Run to count results and start
 * further candidates; cancel_ tells the attempts to stop.
 */
#include "helpers/tunnel-core/candidate_race.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>

namespace tunnelcore {
namespace {

using Clock = std::chrono::steady_clock;

enum class Outcome { Running, Failed, Succeeded };

void Signal(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof(one));
}

void Drain(int fd) {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof(count));
}

}  // namespace

CandidateRace::CandidateRace(size_t count, RaceSettings settings)
    : count_(count),
      settings_(settings),
      cancel_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      finished_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // A constructor that throws gets no destructor call, so whichever descriptor did open is closed
  // here.
  if (cancel_ < 0 || finished_ < 0) {
    if (cancel_ >= 0) ::close(cancel_);
    if (finished_ >= 0) ::close(finished_);
    throw std::runtime_error("no eventfd for the race");
  }
}

CandidateRace::~CandidateRace() {
  Signal(cancel_);
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  ::close(cancel_);
  ::close(finished_);
}

std::optional<size_t> CandidateRace::Run(const Attempt& attempt, int stopFd,
                                         std::optional<Clock::time_point> giveUpAt) {
  const auto outcomes = std::make_unique<std::atomic<Outcome>[]>(count_);
  for (size_t i = 0; i < count_; ++i) outcomes[i] = Outcome::Running;
  std::vector<bool> seen(count_, false);
  std::optional<size_t> winner;
  size_t next = 0;
  size_t running = 0;
  Clock::time_point nextStart = Clock::now();
  for (;;) {
    for (size_t i = 0; i < next && !winner; ++i) {
      const Outcome outcome = outcomes[i];
      // seen makes a finished attempt lower running once, however often the loop passes it.
      if (seen[i] || outcome == Outcome::Running) continue;
      seen[i] = true;
      --running;
      if (outcome == Outcome::Succeeded) winner = i;
      // A failed way gives its turn to the next at once.
      nextStart = Clock::now();
    }
    if (winner) break;
    const Clock::time_point now = Clock::now();
    if (giveUpAt && now >= *giveUpAt) break;
    // With the defaults, candidates start at 0, 1500 and 3000 ms, and a fourth waits for a
    // failure. With parallel at 0 none would start.
    while (next < count_ && running < settings_.parallel && (running == 0 || now >= nextStart)) {
      const size_t index = next++;
      ++running;
      nextStart = now + settings_.stagger;
      threads_.emplace_back([this, &attempt, &outcomes, index] {
        // The outcome is stored before the signal, or the loop could wake and still read Running.
        outcomes[index] = attempt(index) ? Outcome::Succeeded : Outcome::Failed;
        Signal(finished_);
      });
    }
    if (running == 0) break;
    std::optional<Clock::time_point> wakeAt = giveUpAt;
    if (next < count_ && running < settings_.parallel)
      wakeAt = std::min(wakeAt.value_or(nextStart), nextStart);
    int timeout = -1;
    if (wakeAt) {
      // Rounded up: 0.4 ms left becomes 1, where 0 would make the loop spin until the time came.
      timeout = static_cast<int>(
          std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - Clock::now()).count()));
    }
    pollfd entries[2] = {{finished_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(entries, 2, timeout) < 0 && errno != EINTR) break;
    if (entries[1].revents != 0) break;
    // Drained before the next scan, so a thread finishing in between leaves finished_ readable and
    // the next poll returns at once.
    Drain(finished_);
  }
  // cancel_ is not drained, so it stays readable for every attempt. The threads refer to locals of
  // this call and must be joined before it returns.
  Signal(cancel_);
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  return winner;
}

}  // namespace tunnelcore
