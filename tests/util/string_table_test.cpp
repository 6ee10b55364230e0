/*
 * Tests the string table, which takes JSON entries and is read by key, with one locale for the
 * whole table. The table outlives a single call, so the cases of the first test build on one
 * another; the second test reads from one thread while another writes.
 */
#include "util/string_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_lines.h"

namespace {

int CountStartingWith(const tovtest::LogLines& log, const std::wstring& prefix) {
  int count = 0;
  for (const std::wstring& line : log.Lines()) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

std::wstring Lookup(const std::string& key) {
  // The starting text shows whether a failed lookup clears its output: if it did not, the result
  // would be "<absent:left over>" and not "<absent:>".
  std::wstring text = L"left over";
  return GetLocalizedString(key, text) ? text : L"<absent:" + text + L">";
}

TEST(StringTableTest, EntriesWithKeyAndTextSetTheTextAndTheLocale) {
  struct Case {
    const char* name;
    std::string entry;
    std::wstring text;    // of key "k" afterwards
    std::wstring locale;  // afterwards
    // When empty, the log is not checked for that case.
    std::wstring logPrefix = L"";
  };
  // In order: each case starts from what the ones before left.
  const std::vector<Case> cases = {
      {"first entry", R"({"locale":"fa","key":"k","string":"خروج"})", L"خروج", L"fa"},
      {"a later one replaces it", R"({"locale":"ru","key":"k","string":"Выход"})", L"Выход", L"ru"},
      {"empty text changes nothing", R"({"locale":"en","key":"k","string":""})", L"Выход", L"ru"},
      {"empty key changes nothing", R"({"locale":"en","key":"","string":"Exit"})", L"Выход", L"ru"},
      {"no text member", R"({"locale":"en","key":"k"})", L"Выход", L"ru"},
      {"not an object", R"(["k","Exit"])", L"Выход", L"ru"},
      {"not JSON", R"({"locale":"en",)", L"Выход", L"ru", L"DEBUG: AddStringTableEntry:"},
      {"not UTF-8", "{\"locale\":\"en\",\"key\":\"k\",\"string\":\"\xff\xfe\"}", L"Выход", L"ru",
       L"AddStringTableEntry:"},
      {"no locale member", R"({"key":"k","string":"Exit"})", L"Exit", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tovtest::LogLines log;
    AddStringTableEntry(c.entry);
    EXPECT_EQ(Lookup("k"), c.text);
    EXPECT_EQ(GetStringTableLocale(), c.locale);
    if (!c.logPrefix.empty()) {
      EXPECT_EQ(CountStartingWith(log, c.logPrefix), 1);
    }
  }
  EXPECT_EQ(Lookup("missing"), L"<absent:>");
}

TEST(StringTableThreadsTest, PageAndTrayMayUseItAtOnce) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      std::wstring text;
      // The lookup may fail until the first entry is in, so the text is checked only when one is
      // found.
      if (GetLocalizedString("appbackend#reminder", text)) {
        EXPECT_FALSE(text.empty());
      }
      (void)GetStringTableLocale();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Odd rounds write "en" and even ones "fa". The last round is 1999, hence the text and locale
    // expected at the end.
    AddStringTableEntry(R"({"locale":")" + std::string(i % 2 ? "en" : "fa") +
                        R"(","key":"appbackend#reminder","string":"text )" + std::to_string(i) + R"("})");
  }
  // Must come before the join, or the reader would loop for ever.
  done = true;
  reader.join();
  EXPECT_EQ(Lookup("appbackend#reminder"), L"text 1999");
  EXPECT_EQ(GetStringTableLocale(), L"en");
}

}  // namespace
