// The client's reading of stored server entry lines: the lines its log gets for
// an older line and for each kind of corrupt one.

#include "servers/server_entry_line.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "encoding/encoding.h"
#include "tests/support/log_lines.h"

namespace {

using tovtest::LogLines;

// Hex text goes into ReadServerEntryLine, and both outlets are checked: the thrown message and the
// log. A missing field throws without logging, while broken JSON is logged and also thrown, under
// a different text.
TEST(ServerEntryLineTest, LogsWhatTheFormatRemarksAndPassesFailuresOn) {
  struct Case {
    std::string name;
    std::string hexLine;
    std::string error;       // empty: the line reads
    std::wstring logPrefix;  // empty: nothing is logged
  };
  const std::wstring parseFailed = L"ServerEntry::FromString: Extended JSON parse failed: ";
  const std::wstring parseException = L"ServerEntry::FromString: Extended JSON parse exception: ";
  const std::vector<Case> cases = {
      {"an older line", Hexlify("1.2.3.4 443 secret cert"), "",
       L"DEBUG: ServerEntry::FromString: Extended JSON values not present"},
      {"a line with extended JSON", Hexlify("1.2.3.4 443 secret cert {}"), "", L""},
      {"a missing field", Hexlify("1.2.3.4 443"), "Server Entries are corrupt: can't parse Web Server Secret",
       L""},
      {"JSON that does not parse", Hexlify("h 1 s c {\"capabilities\":"),
       "Server Entries are corrupt: can't parse JSON", parseFailed + L"* Line 1"},
      {"a value of the wrong type", Hexlify("h 1 s c {\"capabilities\":\"SSH\"}"),
       "Server Entries are corrupt: parse JSON exception",
       parseException + L"Type is not convertible to array"},
      {"not hex", "zz", "Dehexlify: not a hex digit", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the read, so lines from earlier rows do not count: the second row expects none
    // although the first logged one.
    const LogLines mark;
    // Stays empty when nothing is thrown, which is what the rows that read expect.
    std::string error;
    try {
      ReadServerEntryLine(c.hexLine);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    EXPECT_EQ(error, c.error);
    const std::vector<std::wstring> lines = mark.Lines();
    if (c.logPrefix.empty()) {
      // The streamed message is evaluated on failure alone, when front() has an element to return.
      EXPECT_TRUE(lines.empty()) << WStringToUTF8(lines.front());
    } else {
      // ASSERT leaves the test here, so lines[0] is not taken from an empty vector.
      ASSERT_EQ(lines.size(), 1u);
      // rfind from position 0 can match at the start alone, which makes it a prefix test.
      EXPECT_EQ(lines[0].rfind(c.logPrefix, 0), 0u) << WStringToUTF8(lines[0]);
    }
  }
}

}  // namespace
