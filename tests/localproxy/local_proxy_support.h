#pragma once
// What the local proxy tests share: a statistics collector that records every
// hand-over, a tick count the test sets, and the session rules from a
// handshake text.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "localproxy/local_proxy.h"

namespace localproxytest {

struct HandOver {
  bool final = false;
  std::map<std::string, int> pageViews;
  std::map<std::string, int> httpsRequests;
  unsigned long long bytes = 0;
};

// May be called from any thread.
class RecordingCollector : public ILocalProxyStatsCollector {
 public:
  bool ReportTrafficStats(bool final, const std::map<std::string, int>& pageViews,
                          const std::map<std::string, int>& httpsRequests,
                          unsigned long long bytesTransferred) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handOvers_.push_back({final, pageViews, httpsRequests, bytesTransferred});
    return final ? deliverFinal : deliverNonFinal;
  }

  std::vector<HandOver> HandOvers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handOvers_;
  }
  size_t Count() const { return HandOvers().size(); }
  size_t FinalCount() const {
    size_t count = 0;
    for (const HandOver& handOver : HandOvers()) count += handOver.final ? 1 : 0;
    return count;
  }

  // What the hand-overs answer: whether they reached the server.
  std::atomic<bool> deliverNonFinal{true};
  std::atomic<bool> deliverFinal{true};

 private:
  mutable std::mutex mutex_;
  std::vector<HandOver> handOvers_;
};

// A tick count that stands still until the test moves it, or that leaps a
// long way at every reading, which makes every check's hand-over due.
class TestClock {
 public:
  std::function<uint32_t()> Function() {
    return [this] {
      ++reads_;
      if (leaping_) now_ += 1000000;
      return now_.load();
    };
  }
  void Set(uint32_t now) { now_ = now; }
  void Leap() { leaping_ = true; }
  void StandStill() { leaping_ = false; }
  // How often the proxy has read it (twice per check).
  int Reads() const { return reads_; }

 private:
  std::atomic<uint32_t> now_{1000};
  std::atomic<bool> leaping_{false};
  std::atomic<int> reads_{0};
};

// The session of a handshake whose configuration holds these rule arrays
// (JSON text of the "page_view_regexes" and "https_request_regexes" members).
inline SessionInfo SessionWithRules(const std::string& pageViewRules, const std::string& httpsRules) {
  SessionInfo session;
  const std::string response =
      "Config: {\"page_view_regexes\":" + pageViewRules + ",\"https_request_regexes\":" + httpsRules + "}\n";
  EXPECT_TRUE(session.ParseHandshakeResponse(response));
  return session;
}

}  // namespace localproxytest
