/*
 * Exercises ServerList against the registry store: merging stored with embedded entries, adding,
 * reordering, salvaging damaged text and shrinking lists that are too large. The usual path is to
 * plant a value, build a list over it, call one operation, then compare both the returned entries
 * and the stored text, because reading a list also writes the merged result back. Table tests give
 * each row a list name of its own, so rows do not see one another's values. Tests that share kName
 * rely on starting with an empty store.
 */
#include "servers/server_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/log_lines.h"
#include "tests/servers/server_list_support.h"

namespace serverstest {
namespace {

using tovtest::LogLines;
using Strings = std::vector<std::string>;

constexpr const char* kName = "TestList";
// The value name is "Servers" followed by the list name, so this must change together with kName.
constexpr const char* kValue = "ServersTestList";

std::string Encode(const ServerEntries& entries) { return ServerList::EncodeServerEntries(entries); }

// For comparisons where the order is random; it would also hide a duplicate.
std::set<std::string> TextSet(const ServerEntries& entries) {
  const std::vector<std::string> texts = Texts(entries);
  return {texts.begin(), texts.end()};
}

// Sets the store's size cap for the scope.
class ValueLimit {
 public:
  explicit ValueLimit(size_t bytes) {
    // The final 1 overwrites an existing setting. The variable belongs to the whole process, so
    // the cap applies to every list until the scope ends.
    setenv("TOVRANE3_REGISTRY_VALUE_LIMIT", std::to_string(bytes).c_str(), 1);
  }
  // Not copyable, because the destructor of a copy would lift the cap while the original is still
  // in scope.
  ValueLimit(const ValueLimit&) = delete;
  ValueLimit& operator=(const ValueLimit&) = delete;
  // Removes the variable instead of restoring an earlier value, so two of these scopes must not
  // nest.
  ~ValueLimit() { unsetenv("TOVRANE3_REGISTRY_VALUE_LIMIT"); }
};

// These five differ in address alone. X usually plays the server that the list does not know.
const ServerEntry A = Entry("10.0.0.1");
const ServerEntry B = Entry("10.0.0.2");
const ServerEntry C = Entry("10.0.0.3");
const ServerEntry D = Entry("10.0.0.4");
const ServerEntry X = Entry("10.0.0.99");

TEST(ServerListTest, FreshListTakesTheEmbeddedEntriesInRandomOrderAndStoresThem) {
  // Five entries and thirty fresh lists: under a uniform shuffle the chance that one entry comes
  // first every time is (1/5)^29, so the check on firsts practically cannot fail by luck.
  const ServerEntries embedded = {A, B, C, D, X};
  std::set<std::string> firsts;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "Fresh" + std::to_string(i);
    ServerList list(name, Encode(embedded));
    const ServerEntries got = list.GetList();
    EXPECT_EQ(TextSet(got), TextSet(embedded));
    // The stored text must have the same order as the returned list, so the shuffle is settled
    // once and later reads keep it.
    EXPECT_EQ(StoredText("Servers" + name), Encode(got));
    firsts.insert(got.front().ipAddress);
  }
  EXPECT_GT(firsts.size(), 1u) << "the embedded entries are never shuffled";
}

TEST(ServerListTest, MergesStoredAndEmbeddedEntries) {
  // Three variants of server B. Keys and regions differ, so the result shows which source an entry
  // was taken from.
  const ServerEntry bWithKey = Entry(B.ipAddress, "embedded-key", "embedded");
  const ServerEntry bOwnKey = Entry(B.ipAddress, "stored-key", "stored");
  const ServerEntry bOtherRegion = Entry(B.ipAddress, "", "embedded");
  struct Case {
    std::string name;
    ServerEntries stored;
    ServerEntries embedded;
    ServerEntries expected;
  };
  // First row traced: stored B has no key, so the embedded entry replaces it whole, region
  // included, at its own place. C is unknown and is inserted at index 1, which pushes B to index 2
  // and gives A, C, B. In the third row neither side has a key, so the stored fields stay.
  const std::vector<Case> cases = {
      {"an embedded key fills the gap in place, a new server goes behind the first",
       {A, B},
       {bWithKey, C},
       {A, C, bWithKey}},
      {"a stored key wins", {A, bOwnKey}, {bWithKey}, {A, bOwnKey}},
      {"stored fields win without a key", {A, B}, {bOtherRegion}, {A, B}},
      {"an empty store takes the embedded entry", {}, {C}, {C}},
      {"nothing embedded keeps the store", {A, B}, {}, {A, B}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "Merge" + std::to_string(i);
    // For the row with an empty store this writes an empty text, which covers a value that exists
    // but holds nothing.
    Store("Servers" + name, Encode(c.stored));
    ServerList list(name, Encode(c.embedded));
    const ServerEntries got = list.GetList();
    EXPECT_EQ(Texts(got), Texts(c.expected));
    // GetList also saves the merge, so the next reader finds the embedded entries already in
    // place.
    EXPECT_EQ(StoredText("Servers" + name), Encode(c.expected));
  }
}

TEST(ServerListTest, NewEmbeddedServersNeverDisplaceTheStoredFirst) {
  Store(kValue, Encode({A, B}));
  ServerList list(kName, Encode({C, D, X}));
  const ServerEntries got = list.GetList();
  // Five must be present before front(), back() and the middle range are used.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.front().ipAddress, A.ipAddress);
  EXPECT_EQ(got.back().ipAddress, B.ipAddress);
  // The three new servers land between A and B in random order, so the range without its two ends
  // is compared as a set.
  EXPECT_EQ(TextSet({got.begin() + 1, got.end() - 1}), TextSet({C, D, X}));
}

TEST(ServerListTest, ReadsTheSharedOlderValueWhenItsOwnIsMissingAndNeverWritesIt) {
  Store("Servers", Encode({A, B}));
  // The list's own value does not exist yet, so the reading falls back to the value named plainly
  // "Servers".
  ServerList list(kName, "");
  EXPECT_EQ(Addresses(list.GetList()), (Strings{A.ipAddress, B.ipAddress}));
  // Marking A failed moves it to the end and writes the own value, while the shared one keeps its
  // old order.
  list.MarkServersFailed({A});
  EXPECT_EQ(StoredText(kValue), Encode({B, A}));
  EXPECT_EQ(StoredText("Servers"), Encode({A, B}));

  // The static reader has the same fallback: a missing value yields the two shared entries.
  EXPECT_EQ(ServerList::GetListFromRegistryValue("ServersNothing").size(), 2u);
  // A single digit is hex of odd length, so the value exists but cannot be decoded.
  Store("ServersDamaged", "0");
  EXPECT_THROW(ServerList::GetListFromRegistryValue("ServersDamaged"), std::invalid_argument)
      << "a damaged own value is no reason to read another";
}

TEST(ServerListTest, NoValueAtAllIsAnEmptyList) {
  // Needs a store in which the shared "Servers" value is missing too, or the fallback would supply
  // entries.
  EXPECT_TRUE(ServerList::GetListFromRegistryValue("ServersNothing").empty());
  ServerList list(kName, "");
  EXPECT_TRUE(list.GetList().empty());
  // An empty text, not "(missing)": reading the list has written the empty result back.
  EXPECT_EQ(StoredText(kValue), "");
}

TEST(ServerListTest, DamagedSourcesAreLoggedAndLeftOut) {
  const std::string good = Encode({A, B});
  const std::string embedded = Encode({C});
  // A damaged line between two good ones costs only itself.
  const auto between = [](const std::string& damaged) {
    return Line(A) + "\n" + damaged + "\n" + Line(B) + "\n";
  };
  struct Case {
    std::string name;
    std::string stored;
    std::string embedded;
    std::string expectedLine;
    ServerEntries expected;
  };
  // The two sources are treated differently. A damaged stored line is dropped alone: A and B
  // survive and C is inserted behind A, giving A, C, B. One bad embedded line discards the
  // embedded list as a whole, so C is absent and the store stays A, B. When no stored line reads,
  // the first line's error is the one reported and C alone remains.
  const std::vector<Case> cases = {
      {"a stored line of odd length",
       between("ABC"),
       embedded,
       "Dropping damaged line 2 of the System Server List: Dehexlify: odd length",
       {A, C, B}},
      {"a stored line with a non-hex digit",
       between("4G"),
       embedded,
       "Dropping damaged line 2 of the System Server List: Dehexlify: not a hex digit",
       {A, C, B}},
      {"an empty stored line between two lines",
       between(""),
       embedded,
       "Dropping damaged line 2 of the System Server List: Server Entries are corrupt: can't parse Server "
       "Address",
       {A, C, B}},
      {"a stored line that is no entry",
       between(Hexlify("1.2.3.4")),
       embedded,
       "Dropping damaged line 2 of the System Server List: Server Entries are corrupt: can't parse Web "
       "Server Port",
       {A, C, B}},
      {"a stored list of which no line reads",
       "ABC\n4G\n",
       embedded,
       "Not using corrupt System Server List: Dehexlify: odd length",
       {C}},
      {"a damaged embedded list",
       good,
       embedded + "zz\n",
       "Not using corrupt Embedded Server List: Dehexlify: not a hex digit",
       {A, B}},
      {"an empty line inside the embedded list",
       good,
       "\n" + embedded,
       "Not using corrupt Embedded Server List: Server Entries are corrupt: can't parse Server Address",
       {A, B}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The branch hangs on the wording of the row's name: a row needs "embedded" in its name
    // exactly when its embedded text is the damaged one.
    const bool embeddedDamaged = c.name.find("embedded") != std::string::npos;
    const std::string name = "Damaged" + std::to_string(i);
    Store("Servers" + name, c.stored);
    LogLines mark;
    ServerList list(name, c.embedded);
    if (!embeddedDamaged) {
      // Twice: the second comes from what the first reading kept.
      EXPECT_ANY_THROW(list.GetListFromSystem());
      EXPECT_ANY_THROW(list.GetListFromSystem()) << "a kept reading of a damaged text no longer fails";
    }
    EXPECT_EQ(Texts(list.GetList()), Texts(c.expected));
    // The total is one although the stored text was read three times, so the two direct readings
    // that threw did not log this line.
    EXPECT_EQ(mark.Count(UTF8ToWString(c.expectedLine)), 1);
    // The salvaged list has replaced the damaged text, so a later read finds a stored value that
    // parses in full.
    EXPECT_EQ(StoredText("Servers" + name), Encode(c.expected));
    // The damaged embedded text is reported on every read, not only the first.
    LogLines again;
    list.GetList();
    size_t reported = 0;
    // Matches reports on both sources, since "System Server List" and "Embedded Server List" share
    // these words.
    for (const std::wstring& line : again.Lines()) {
      reported += line.find(L"Server List") != std::wstring::npos ? 1 : 0;
    }
    // The repaired store has nothing left to report, while the list object still holds the damaged
    // embedded text and meets it again.
    EXPECT_EQ(reported, embeddedDamaged ? 1u : 0u);
  }
  // One stored text, two readers: the salvaging one returns the good lines, the strict one throws
  // at the bad line.
  Store(kValue, between("ABC"));
  EXPECT_EQ(Texts(ServerList::SalvageListFromRegistryValue(kValue)), Texts({A, B}));
  EXPECT_THROW(ServerList::GetListFromRegistryValue(kValue), std::invalid_argument);
}

TEST(ServerListTest, ParsesAndEncodesListTexts) {
  // Differs from the other entries in its certificate text "None", which makes parsing skip it
  // without an error.
  const ServerEntry none = Canonical({.ipAddress = "10.0.0.7", .webServerCertificate = "None"});
  struct Case {
    std::string name;
    std::string text;
    ServerEntries expected;
  };
  const std::vector<Case> cases = {
      {"empty text", "", {}},
      {"a final line feed makes no empty line", Line(A) + "\n" + Line(B) + "\n", {A, B}},
      {"no final line feed", Line(A) + "\n" + Line(B), {A, B}},
      {"lower-case digits", Lower(Line(A)) + "\n", {A}},
      {"a \"None\" certificate is left out", Line(A) + "\n" + Line(none) + "\n" + Line(B), {A, B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Texts(ServerList::ParseServerEntries(c.text)), Texts(c.expected));
  }
  const std::string encoded = Encode({A, B});
  EXPECT_EQ(encoded, Line(A) + "\n" + Line(B) + "\n");
  // Encoding yields upper-case hex digits, although parsing takes lower-case ones as well.
  EXPECT_EQ(encoded, Upper(encoded));
  EXPECT_EQ(Encode({}), "");
}

TEST(ServerListTest, AddsEntriesOverwritingKnownOnesInPlace) {
  Store(kValue, Encode({A, B}));
  ServerList list(kName, "");
  const ServerEntry newA = Entry(A.ipAddress, "", "new");
  const ServerEntry newB = Entry(B.ipAddress, "", "new");
  // The result counts new servers, not entries given: three are passed, A and B are known, X makes
  // it 1. A and B are overwritten where they stand, and X goes in at index 1, giving A, X, B.
  EXPECT_EQ(list.AddEntriesToList({Line(newA), Line(X)}, newB), 1);
  EXPECT_EQ(Texts(list.GetList()), Texts({newA, X, newB}));

  ServerList empty("EmptyList", "");
  EXPECT_EQ(empty.AddEntriesToList({Line(C)}, std::nullopt), 1);
  EXPECT_EQ(Texts(empty.GetList()), Texts({C}));
}

TEST(ServerListTest, AddingNothingTouchesNothing) {
  ServerList list(kName, Encode({A}));
  EXPECT_EQ(list.AddEntriesToList({}, std::nullopt), 0);
  // With nothing to add, the call returns before anything is written, so even the embedded entry
  // is not stored.
  EXPECT_EQ(StoredText(kValue), "(missing)");
}

TEST(ServerListTest, ADamagedNewLineFailsBeforeTheListChanges) {
  Store(kValue, Encode({A, B}));
  ServerList list(kName, Encode({C}));
  // X comes first and is valid, yet it must not be stored: the new lines are decoded before the
  // list is touched. The embedded C must not slip into the store either.
  EXPECT_THROW(list.AddEntriesToList({Line(X), "ABC"}, std::nullopt), std::invalid_argument);
  // Hexlify of an empty text decodes without trouble and fails as an entry instead, hence the
  // other exception type. std::invalid_argument is not a std::runtime_error, so the two checks
  // tell the stages apart.
  EXPECT_THROW(list.AddEntriesToList({Line(X), Hexlify("")}, std::nullopt), std::runtime_error);
  EXPECT_EQ(StoredText(kValue), Encode({A, B}));
}

TEST(ServerListTest, ANoneCertificateIsAddedButNotListed) {
  const ServerEntry none = Canonical({.ipAddress = "10.0.0.7", .webServerCertificate = "None"});
  ServerList list(kName, "");
  // Both entries count as added; the filter on the certificate takes effect when the list is read.
  EXPECT_EQ(list.AddEntriesToList({Line(none)}, A), 2);
  EXPECT_NE(StoredText(kValue).find(Line(none)), std::string::npos);
  EXPECT_EQ(Texts(list.GetList()), Texts({A}));
}

TEST(ServerListTest, MovesEntriesToTheFront) {
  // Has B's address but another region, which separates matching by address from matching by the
  // whole entry.
  const ServerEntry changedB = Entry(B.ipAddress, "", "elsewhere");
  struct Case {
    std::string name;
    ServerEntries stored;
    ServerEntries moved;
    bool toVeryFront;
    ServerEntries expected;
  };
  // The results fit working from the last given entry to the first. For C, B behind A: B goes to
  // index 1, then C to index 1, giving A, C, B. Into an empty list, A is placed first and X behind
  // it, giving A, X. An entry whose address is listed with other fields is neither moved nor
  // inserted, and the stored fields stay as they were.
  const std::vector<Case> cases = {
      {"behind the first", {A, B, C}, {C, B}, false, {A, C, B}},
      {"to the very front", {A, B, C}, {C, B}, true, {C, B, A}},
      {"the first stays first", {A, B}, {A}, false, {A, B}},
      {"an entry with other fields stays put", {A, B, C}, {C, changedB}, false, {A, C, B}},
      {"an unknown entry goes behind the first", {A, B, C}, {X}, false, {A, X, B, C}},
      {"an unknown entry to the very front", {A, B, C}, {X}, true, {X, A, B, C}},
      {"into an empty list only the last given entry goes first", {}, {X, A}, false, {A, X}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "Move" + std::to_string(i);
    Store("Servers" + name, Encode(c.stored));
    ServerList list(name, "");
    list.MoveEntriesToFront(c.moved, c.toVeryFront);
    EXPECT_EQ(StoredText("Servers" + name), Encode(c.expected));
  }
}

TEST(ServerListTest, MarksServersFailed) {
  const std::wstring marking = L"DEBUG: ServerList::MarkServersFailed: Marking 1 servers failed";
  const std::wstring notFound = L"DEBUG: ServerList::MarkServersFailed: Couldn't find server";
  struct Case {
    std::string name;
    ServerEntries stored;
    ServerEntries failed;
    ServerEntries expected;
    std::vector<std::wstring> lines;
  };
  // The count in the log is that of the servers given, so an unknown server is still announced as
  // 1 and then reported as not found. With nothing given, or with an empty list, no line is
  // logged.
  const std::vector<Case> cases = {
      {"a listed server goes to the end", {A, B, C}, {B}, {A, C, B}, {marking}},
      {"an unknown server", {A, B, C}, {X}, {A, B, C}, {marking, notFound}},
      {"nothing given", {A, B, C}, {}, {A, B, C}, {}},
      {"an empty list", {}, {B}, {}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "Failed" + std::to_string(i);
    Store("Servers" + name, Encode(c.stored));
    ServerList list(name, "");
    LogLines mark;
    list.MarkServersFailed(c.failed);
    EXPECT_EQ(StoredText("Servers" + name), Encode(c.expected));
    std::vector<std::wstring> lines;
    for (const std::wstring& line : mark.Lines()) {
      // Reading and writing the list may log lines too; those are left aside, and the remaining
      // ones must match in number and order.
      if (line.find(L"MarkServersFailed") != std::wstring::npos) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(ServerListTest, HalvesAListTheStoreRefusesAsTooLarge) {
  const std::wstring truncating =
      L"DEBUG: ServerList::WriteListToSystem: List is too long to write to registry, truncating";
  ServerEntries nine;
  // The last part runs from 1 to 9, so it stays one digit and the encoded lines are equally long.
  for (int i = 1; i <= 9; ++i) nine.push_back(Entry("10.1.0." + std::to_string(i)));
  // Every line has the same length, so the cap counts entries.
  const size_t perEntry = Encode({nine[0]}).size();
  struct Case {
    std::string name;
    size_t entries;
    size_t capEntries;
    std::string expected;
    std::vector<std::wstring> lines;
  };
  // Planted before each write, so finding it afterwards shows that the write was given up.
  const std::string old = Encode({X});
  // Halving rounds down and repeats until the text fits: nine becomes 4, and with a cap of three
  // entries 4 becomes 2, with one log line per step. Three entries are not halved further, so the
  // old value remains even though a shorter list would fit.
  const std::vector<Case> cases = {
      {"nine refused, four fit", 9, 4, Encode({nine.begin(), nine.begin() + 4}), {truncating}},
      {"nine and four refused, two fit",
       9,
       3,
       Encode({nine.begin(), nine.begin() + 2}),
       {truncating, truncating}},
      {"four refused, two fit", 4, 2, Encode({nine.begin(), nine.begin() + 2}), {truncating}},
      {"three refused",
       3,
       2,
       old,
       {L"DEBUG: ServerList::WriteListToSystem: List is still too long to write to registry, but "
        L"there are only 3 entries"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "Halved" + std::to_string(i);
    Store("Servers" + name, old);
    ServerList list(name, "");
    LogLines mark;
    {
      // The cap equals the size of capEntries lines, line feeds included, so a text of exactly the
      // cap must still be accepted. The inner scope lifts the cap before the next row plants its
      // old value.
      ValueLimit limit(c.capEntries * perEntry);
      list.WriteListToSystem({nine.begin(), nine.begin() + static_cast<long>(c.entries)});
    }
    EXPECT_EQ(StoredText("Servers" + name), c.expected);
    std::vector<std::wstring> lines;
    for (const std::wstring& line : mark.Lines()) {
      // Keeps the lines of the writing step alone; their number shows how often the list was
      // halved.
      if (line.find(L"ServerList::WriteListToSystem") != std::wstring::npos) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace serverstest
