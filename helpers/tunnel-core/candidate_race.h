#pragma once
// Races the ways to a tunnel: the candidates start in order, each on a thread of
// its own, the next one a stagger after the last (or at once when one fails), a
// few at a time; the first to succeed wins and the others are called off. So a
// protocol that a censor silently drops costs a stagger, not a whole time-out.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace tunnelcore {

struct RaceSettings {
  std::chrono::milliseconds stagger{1500};
  size_t parallel = 3;
};

// Used by one thread, the one that runs it.
class CandidateRace {
 public:
  // Runs candidate `index` on its thread; true when it succeeded. It must
  // return soon after CancelFd() becomes readable.
  using Attempt = std::function<bool(size_t index)>;

  CandidateRace(size_t count, RaceSettings settings);
  CandidateRace(const CandidateRace&) = delete;
  CandidateRace& operator=(const CandidateRace&) = delete;
  ~CandidateRace();

  // Readable from the moment the race is over, for the attempts to poll.
  int CancelFd() const { return cancel_; }

  // Runs the race until an attempt succeeds (its index), all have failed, `stopFd`
  // becomes readable or `giveUpAt` passes (nullopt for those). Every attempt's
  // thread has ended when it returns. Called once.
  std::optional<size_t> Run(const Attempt& attempt, int stopFd,
                            std::optional<std::chrono::steady_clock::time_point> giveUpAt);

 private:
  const size_t count_;
  const RaceSettings settings_;
  int cancel_;
  int finished_;
  std::vector<std::thread> threads_;
};

}  // namespace tunnelcore
