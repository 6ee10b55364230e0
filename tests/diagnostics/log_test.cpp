/*
 * Checks how log lines are formatted, which of them reach the status history and the main window,
 * and how diagnostic records are kept. Tests that look at both outputs first install a recording
 * window and mark the current ends of the histories, then post lines and compare only what was
 * added. The sensitivity decides what the history keeps, while the debug flag decides whether the
 * window sees the line. Window and mark must therefore exist before the first post.
 */
#include "diagnostics/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "platform/window_messages.h"

namespace {

// Records what the log hands to the main window.
class RecordingWindow : public platform::IMainWindow {
 public:
  // One window at a time: the destructor sets the main window to null rather than back to an
  // earlier one, so two overlapping recorders would leave none installed.
  RecordingWindow() { platform::SetMainWindow(this); }
  ~RecordingWindow() override { platform::SetMainWindow(nullptr); }
  bool Post(platform::WindowMessage message) override {
    // The concurrency test posts from eight threads at once, and the vector cannot take that
    // without the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(message));
    return true;
  }
  // Hands back a copy made under the lock, so a caller can walk it while more lines arrive.
  std::vector<platform::WindowMessage> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<platform::WindowMessage> messages_;
};

// The histories live for the whole process, so each test looks only at what it added.
class HistoryMark {
 public:
  // Notes the sizes as they are now, so it has to be built before the lines under test are posted;
  // the slices below hold as long as the histories only grow at the end.
  HistoryMark() : statusStart_(GetStatusHistory().size()), diagnosticStart_(GetDiagnosticHistory().size()) {}
  std::vector<StatusHistoryEntry> Status() const {
    auto all = GetStatusHistory();
    return {all.begin() + statusStart_, all.end()};
  }
  Json::Value Diagnostics() const {
    const Json::Value all = GetDiagnosticHistory();
    Json::Value added(Json::arrayValue);
    for (Json::ArrayIndex i = diagnosticStart_; i < all.size(); ++i) added.append(all[i]);
    return added;
  }

 private:
  size_t statusStart_;
  Json::ArrayIndex diagnosticStart_;
};

struct FormatCase {
  std::wstring format;
  // A vector rather than a parameter pack, so a case can pass too few arguments or ones of the
  // wrong type.
  std::vector<LogArg> args;
  std::wstring expected;
};

// An argument is written by its own type when the conversion does not fit it, so %d with a string
// gives the string. A conversion left without an argument stays as written: one value for "%d and
// %d" gives "1 and %d".
TEST(LogFormatTest, FollowsTheWideConventionsAndNeverCrashes) {
  const std::vector<FormatCase> cases = {
      {L"%s: enter", {L"ConnectionManager::Start"}, L"ConnectionManager::Start: enter"},
      {L"Unproxied: %S", {std::string("example.org")}, L"Unproxied: example.org"},
      {L"%s:%d - failed (%ld)", {L"Ctx", 42, 5L}, L"Ctx:42 - failed (5)"},
      {L"%u %x %X %llu",
       {4000000000u, 255, 255, 18446744073709551615ull},
       L"4000000000 ff FF 18446744073709551615"},
      {L"%02d:%03d", {7, 5}, L"07:005"},
      {L"%.2f%%", {12.345}, L"12.35%"},
      {L"%5s|%-5s|", {L"ab", L"cd"}, L"   ab|cd   |"},
      {L"100%", {}, L"100%"},
      {L"%d and %d", {1}, L"1 and %d"},
      {L"%d", {std::string("text")}, L"text"},
      {L"%s", {17}, L"17"},
      {L"%q%", {}, L"%q%"},
      {L"%S", {std::string("caf\xc3\xa9")}, L"caf\u00e9"},
      {L"%S", {std::string("bad \xff byte")}, L"bad \uFFFD byte"},
      {L"", {}, L""},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(FormatLogLine(c.format, c.args), c.expected) << "format: " << NarrowForLog(c.format);
  }
}

TEST(LogTest, SensitivityDecidesWhatIsRecordedButNotWhatIsShown) {
  RecordingWindow window;
  HistoryMark mark;
  PostLogMessage(LogSensitivity::Plain, false, L"plain %d", 1);
  PostLogMessage(LogSensitivity::Private, false, L"BYTES: %llu", 99ull);
  PostLogMessage(LogSensitivity::PrivateArgs, false, L"Unproxied: %S", std::string("host.example"));
  // A value outside the named ones is treated like Private: shown, but not recorded. That makes
  // two entries from four posts, and four messages.
  PostLogMessage(static_cast<LogSensitivity>(7), false, L"odd sensitivity");

  const auto history = mark.Status();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].message, L"plain 1");
  EXPECT_EQ(history[1].message, L"Unproxied: %S");
  EXPECT_FALSE(history[1].debug);
  EXPECT_EQ(history[1].timestamp.size(), 24u);

  const auto shown = window.Messages();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[1].text, L"BYTES: 99");
  EXPECT_EQ(shown[2].text, L"Unproxied: host.example");
  for (const auto& message : shown) {
    EXPECT_EQ(message.message, platform::WM_TOV_LOG);
    EXPECT_EQ(message.wParam, 1u);
  }
}

TEST(LogTest, ThePrivateLinesOfTheClientLeaveNoValueInTheStatusHistory) {
  // The status history goes out with feedback; these lines carry what the user
  // visited, how much, and which servers and proxies they reach.
  using Post = std::function<void(LogSensitivity, bool, std::wstring_view)>;
  struct Case {
    LogSensitivity sensitivity;
    bool debug;
    std::wstring format;
    // Wraps the call because the number and types of the values differ from case to case, while
    // the loop needs one signature.
    Post post;           // logs the format with its values
    std::wstring value;  // what must not be recorded
  };
  const std::vector<Case> cases = {
      {LogSensitivity::Private, true, L"BYTES: %llu",
       [](auto s, bool d, auto f) { PostLogMessage(s, d, f, 987654321ull); }, L"987654321"},
      {LogSensitivity::Private, true, L"PAGEVIEW: %d: %S",
       [](auto s, bool d, auto f) { PostLogMessage(s, d, f, 4, std::string("diary.example")); },
       L"diary.example"},
      {LogSensitivity::Private, true, L"HTTPS REQUEST: %d: %S",
       [](auto s, bool d, auto f) { PostLogMessage(s, d, f, 2, std::string("bank.example")); },
       L"bank.example"},
      {LogSensitivity::Private, true, L"server: %s, responded: %s, response time: %d",
       [](auto s, bool d, auto f) { PostLogMessage(s, d, f, L"192.0.2.31", L"yes", 42); }, L"192.0.2.31"},
      {LogSensitivity::Private, true, L"core notice: %S",
       [](auto s, bool d, auto f) {
         PostLogMessage(s, d, f,
                        std::string(R"({"data":{"address":"192.0.2.32:443"},"noticeType":"Untunneled"})"));
       },
       L"192.0.2.32"},
      {LogSensitivity::Private, false, L"Untunneled: %S",
       [](auto s, bool d, auto f) { PostLogMessage(s, d, f, std::string("192.0.2.33:443")); }, L"192.0.2.33"},
      {LogSensitivity::PrivateArgs, false, L"Unproxied: %S",
       [](auto s, bool d, auto f) { PostLogMessage(s, d, f, std::string("intranet.corp")); },
       L"intranet.corp"},
      {LogSensitivity::PrivateArgs, false, L"Upstream Proxy Error: %S",
       [](auto s, bool d, auto f) { PostLogMessage(s, d, f, std::string("proxy.corp:3128 refused")); },
       L"proxy.corp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(NarrowForLog(c.format));
    RecordingWindow window;
    HistoryMark mark;
    c.post(c.sensitivity, c.debug, c.format);
    const auto history = mark.Status();
    if (c.sensitivity == LogSensitivity::Private) {
      EXPECT_TRUE(history.empty());
    } else {
      ASSERT_EQ(history.size(), 1u);
      EXPECT_EQ(history[0].message, c.format);
    }
    // Has something to search only for PrivateArgs; for Private the history is already known to be
    // empty.
    for (const auto& entry : history) EXPECT_EQ(entry.message.find(c.value), std::wstring::npos);
    // A line for the user is still shown whole.
    const auto shown = window.Messages();
    ASSERT_EQ(shown.size(), c.debug ? 0u : 1u);
    if (!c.debug) {
      EXPECT_NE(shown[0].text.find(c.value), std::wstring::npos);
    }
  }
}

// The prefix goes only on a line whose formatted text is recorded. With PrivateArgs the bare
// format is kept without it, and an empty debug line still makes an entry, which is the prefix
// alone.
TEST(LogTest, DebugLinesAreRecordedWithPrefixAndNotShown) {
  RecordingWindow window;
  HistoryMark mark;
  PostLogMessage(LogSensitivity::Plain, true, L"%s: enter", L"Thing::Do");
  PostLogMessage(LogSensitivity::PrivateArgs, true, L"secret %S", std::string("value"));
  PostLogMessage(LogSensitivity::Plain, true, L"");

  const auto history = mark.Status();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].message, L"DEBUG: Thing::Do: enter");
  EXPECT_TRUE(history[0].debug);
  EXPECT_EQ(history[1].message, L"secret %S");
  EXPECT_EQ(history[2].message, L"DEBUG: ");
  EXPECT_TRUE(window.Messages().empty());
}

// This overload takes finished text and does no formatting, so percent signs in it need no
// escaping and no arguments are looked for.
TEST(LogTest, NarrowTextIsLoggedAsItStands) {
  RecordingWindow window;
  HistoryMark mark;
  PostLogMessage(false, std::string("50%s off %d"));
  const auto history = mark.Status();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].message, L"50%s off %d");
  ASSERT_EQ(window.Messages().size(), 1u);
  EXPECT_EQ(window.Messages()[0].text, L"50%s off %d");
}

TEST(LogTest, LinesWithoutAWindowAreStillRecorded) {
  HistoryMark mark;
  PostLogMessage(LogSensitivity::Plain, false, L"no window yet");
  ASSERT_EQ(mark.Status().size(), 1u);
}

// The first argument becomes the priority. Quotes are escaped, the accented letter stays as it is,
// and each object ends in a newline.
TEST(LogTest, WindowShareOfALogLineBuildsCompactJson) {
  EXPECT_EQ(HandleLogWindowMessage(1, L"Still trying..."),
            L"{\"message\":\"Still trying...\",\"priority\":1}\n");
  EXPECT_EQ(HandleLogWindowMessage(0, L"say \"caf\u00e9\""),
            L"{\"message\":\"say \\\"caf\u00e9\\\"\",\"priority\":0}\n");
}

TEST(DiagnosticHistoryTest, RecordsOnlyWhatParses) {
  HistoryMark mark;
  // Text that does not parse is dropped whole, with no entry to mark it.
  AddDiagnosticRecord("CoreNotice", "not json {");
  EXPECT_EQ(mark.Diagnostics().size(), 0u);

  AddDiagnosticRecord("Empty", "{}");
  AddDiagnosticRecord("Null", nullptr);
  Json::Value data(Json::objectValue);
  data["ipAddress"] = "192.0.2.1";
  data["responded"] = true;
  AddDiagnosticRecord("ServerResponseCheck", data);

  const Json::Value history = mark.Diagnostics();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0]["msg"].asString(), "Empty");
  EXPECT_TRUE(history[0]["data"].isObject());
  EXPECT_TRUE(history[0]["data"].empty());
  EXPECT_TRUE(history[1]["data"].isNull());
  EXPECT_EQ(history[2]["data"]["ipAddress"].asString(), "192.0.2.1");
  EXPECT_EQ(history[2]["timestamp!!timestamp"].asString().size(), 24u);
  EXPECT_EQ(history[2].getMemberNames().size(), 3u);
}

TEST(LogConcurrencyTest, LinesFromManyThreadsAreAllRecorded) {
  RecordingWindow window;
  HistoryMark mark;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        PostLogMessage(LogSensitivity::Plain, i % 2 == 0, L"thread %d line %d", t, i);
        if (i % 50 == 0) AddDiagnosticRecord("Tick", "[1,2]");
      }
    });
  }
  // All threads must be done before the counts are read, and before the window they post to goes
  // away.
  for (auto& thread : threads) thread.join();
  // 8 threads of 200 lines make 1600 entries. Odd lines are not debug, so the window gets 800, and
  // each thread adds records at 0, 50, 100 and 150, 32 in all.
  EXPECT_EQ(mark.Status().size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(window.Messages().size(), static_cast<size_t>(kThreads * kLines / 2));
  EXPECT_EQ(mark.Diagnostics().size(), static_cast<Json::ArrayIndex>(kThreads * 4));
}

}  // namespace
