// The traffic statistics of LocalProxy: reading the program's records,
// bucketing, and the schedule of the hand-overs.

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/http_proxy_protocol.h"
#include "diagnostics/log.h"
#include "localproxy/local_proxy.h"
#include "platform/random.h"

namespace {

namespace protocol = httpproxyprotocol;

// Serves as the shortest interval, as the width of the random part added to it, and as the step
// added after each failure.
constexpr uint32_t kBaseSendIntervalMs = 300000;
// Compared with the number of distinct buckets, not of hits: a thousand visits in one bucket count
// as one entry.
constexpr size_t kBaseEntryThreshold = 1000;
constexpr const wchar_t* kProcessContext = L"LocalProxy::ProcessStatsAndStatus";
constexpr const char* kOtherBucket = "(OTHER)";

// Shared by every proxy of the process and kept across connections, so that
// the back-off after failed hand-overs outlives a reconnect. Only one proxy's
// worker runs at a time.
std::atomic<uint64_t> g_sendIntervalMs{kBaseSendIntervalMs};
std::atomic<size_t> g_entryThreshold{kBaseEntryThreshold};

enum class Record { PageViewHttp, PageViewHttps, BytesTransferred, Unproxied, Debug };

// In the order that decides between markers found at the same place.
constexpr std::array<std::pair<std::string_view, Record>, 5> kMarkers{{
    {protocol::kPageViewHttpMarker, Record::PageViewHttp},
    {protocol::kPageViewHttpsMarker, Record::PageViewHttps},
    {protocol::kBytesTransferredMarker, Record::BytesTransferred},
    {protocol::kUnproxiedMarker, Record::Unproxied},
    {protocol::kDebugMarker, Record::Debug},
}};

template <typename... Args>
void LogDebug(const wchar_t* format, const Args&... args) {
  PostLogMessage(LogSensitivity::Plain, true, format, args...);
}

// The bound must not be zero. The result lies between 0 and bound - 1.
uint32_t RandomBelow(uint32_t bound) {
  const std::string bytes = platform::StrongRandomBytes(sizeof(uint32_t));
  uint32_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof(value));
  return value % bound;
}

}  // namespace

bool LocalProxy::ProcessStatsAndStatus(bool final) {
  // Set before the attempt, so Cleanup does not make a second final hand-over even if this one
  // fails.
  if (final) finalStatsSent_ = true;
  // Zero stands for "not set": the first call after a start begins the interval at the current
  // tick.
  if (lastStatsSendTime_ == 0) lastStatsSendTime_ = options_.tickCount();

  size_t available = 0;
  if (int error = platform::BytesAvailable(outputPipe_.Get(), available)) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s:%d - PeekNamedPipe failed (%d)", kProcessContext, 420,
                   error);
    return false;
  }
  // Only bytes already waiting are read, so the worker does not block on a quiet program.
  if (available > 0) {
    std::string output;
    // A failed read is only logged; the totals counted so far still go through the due test below.
    if (int error = platform::ReadAvailable(outputPipe_.Get(), available, output)) {
      PostLogMessage(LogSensitivity::Plain, false, L"%s:%d - ReadFile failed (%d)", kProcessContext, 431,
                     error);
    } else {
      ParsePolipoOutput(output);
    }
  }

  const uint32_t now = options_.tickCount();
  // A smaller tick count means that it wrapped. Time is then counted from 0, and if nothing is due
  // yet, the next call starts a new interval at its own tick.
  if (now < lastStatsSendTime_) lastStatsSendTime_ = 0;
  const size_t threshold = g_entryThreshold;
  // Summed wide: an interval grown by many failures must not wrap the sum
  // round to a time long past.
  const bool due = final || uint64_t{lastStatsSendTime_} + g_sendIntervalMs < now ||
                   pageViewCounts_.size() >= threshold || httpsRequestCounts_.size() >= threshold;
  // The time test is strict: with the last send at tick 1000 and an interval of 300000, statistics
  // are due from tick 301001.
  if (!due) return true;

  if (statsCollector_ == nullptr) {
    pageViewCounts_.clear();
    httpsRequestCounts_.clear();
    bytesTransferred_ = 0;
    lastStatsSendTime_ = now;
    return true;
  }
  LogDebug(L"%s: Sending %s stats.", kProcessContext, final ? L"final" : L"non-final");
  if (HandOver(final)) {
    LogDebug(L"%s: Stats send success", kProcessContext);
    g_entryThreshold = kBaseEntryThreshold;
    // Gives 300000 to 599999 ms, drawn anew after each success.
    g_sendIntervalMs = kBaseSendIntervalMs + RandomBelow(kBaseSendIntervalMs);
    pageViewCounts_.clear();
    httpsRequestCounts_.clear();
    bytesTransferred_ = 0;
    lastStatsSendTime_ = now;
  } else {
    // Everything stays for the next attempt, which is put off.
    LogDebug(L"%s: Stats send failure", kProcessContext);
    // The last send time stays, so growing the interval is what delays the retry: after a failure
    // at 300000 ms the next is due past 600000 ms. The threshold grows too, or 1000 collected
    // buckets would trigger another attempt at the next check.
    g_sendIntervalMs += kBaseSendIntervalMs;
    g_entryThreshold += kBaseEntryThreshold;
  }
  return true;
}

// Callers check for a null collector first. Clearing the counts after a success is also left to
// them.
bool LocalProxy::HandOver(bool final) {
  return statsCollector_->ReportTrafficStats(final, pageViewCounts_, httpsRequestCounts_, bytesTransferred_);
}

void LocalProxy::ParsePolipoOutput(std::string_view output) {
  output = output.substr(0, output.find('\0'));
  // Where each marker next occurs; found again only once passed, so that a
  // chunk of many records is not searched to its end for every one of them.
  std::array<size_t, kMarkers.size()> next;
  // An absent marker gets npos, the largest value, so it loses to every marker found and is not
  // searched for again.
  for (size_t i = 0; i < kMarkers.size(); ++i) next[i] = output.find(kMarkers[i].first);
  size_t position = 0;
  while (position < output.size()) {
    size_t earliest = 0;
    for (size_t i = 0; i < kMarkers.size(); ++i) {
      // The search resumes behind the last record, so marker text inside a value already taken is
      // not read as a record.
      if (next[i] < position) next[i] = output.find(kMarkers[i].first, position);
      // Strictly less, so on a tie the marker listed first in the table wins.
      if (next[i] < next[earliest]) earliest = i;
    }
    if (next[earliest] == std::string_view::npos) return;
    const size_t valueStart = next[earliest] + kMarkers[earliest].first.size();
    const size_t valueEnd = output.find(protocol::kRecordEnd, valueStart);
    if (valueEnd == std::string_view::npos) return;
    const std::string value(output.substr(valueStart, valueEnd - valueStart));
    // Moves past the end mark, so each round consumes a record and the loop ends.
    position = valueEnd + protocol::kRecordEnd.size();

    switch (kMarkers[earliest].second) {
      case Record::PageViewHttp:
        UpsertPageView(value);
        break;
      case Record::PageViewHttps:
        UpsertHttpsRequest(value);
        break;
      case Record::BytesTransferred:
        // Text without leading digits yields 0 and is ignored, as are negative counts; "1500" adds
        // 1500.
        if (const long count = std::strtol(value.c_str(), nullptr, 10); count > 0) bytesTransferred_ += count;
        break;
      case Record::Unproxied:
        // Each host is logged once per run of the program, as Cleanup empties the set.
        if (unproxiedHosts_.insert(value).second) {
          PostLogMessage(LogSensitivity::PrivateArgs, false, L"Unproxied: %S", value);
        }
        break;
      case Record::Debug:
        PostLogMessage(LogSensitivity::PrivateArgs, true, L"POLIPO-DEBUG: %S", value);
        break;
    }
  }
}

void LocalProxy::UpsertPageView(const std::string& url) {
  if (url.empty()) return;
  // Held over both the rule lookup and the count, since both are shared with the connection's
  // thread.
  AutoMUTEX lock(mutex_);
  PostLogMessage(LogSensitivity::Private, true, L"%s:%d: %S", L"LocalProxy::UpsertPageView", 501, url);
  const std::string bucket = Bucket(pageViewRegexes_, url);
  // A rule that turns the text into an empty bucket thereby keeps it out of the statistics. A new
  // bucket starts at 0 and becomes 1.
  if (!bucket.empty()) ++pageViewCounts_[bucket];
}

void LocalProxy::UpsertHttpsRequest(std::string hostAndPort) {
  // Cuts at the last colon: "host:443" becomes "host", while ":443" becomes empty and is dropped.
  if (const size_t colon = hostAndPort.rfind(':'); colon != std::string::npos) hostAndPort.resize(colon);
  if (hostAndPort.empty()) return;
  AutoMUTEX lock(mutex_);
  PostLogMessage(LogSensitivity::Private, true, L"%s:%d: %S", L"LocalProxy::UpsertHttpsRequest", 547,
                 hostAndPort);
  const std::string bucket = Bucket(httpsRequestRegexes_, hostAndPort);
  if (!bucket.empty()) ++httpsRequestCounts_[bucket];
}

std::string LocalProxy::Bucket(const std::vector<RegexReplace>& rules, const std::string& text) {
  for (const RegexReplace& rule : rules) {
    // Rule order matters, as later rules are not tried after a match.
    if (rule.FullMatch(text)) return rule.ReplaceAll(text);
  }
  // Also the result when there are no rules, so unmatched text is counted without itself entering
  // the map.
  return kOtherBucket;
}
