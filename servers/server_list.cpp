/*
 * Keeps servers in order of preference as hex lines in a registry value. The methods that change
 * the list start from GetList, which salvages the stored text, merges in the embedded entries,
 * writes the result and reads it back; they edit that copy and pass it to WriteListToSystem. They
 * hold the named lock from read to write, so no other holder's change is lost in between, and
 * their nested calls simply take it again. Parses of the stored and embedded texts are cached
 * under the same lock.
 */
#include "servers/server_list.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <span>

#include "config/registry_functions.h"
#include "diagnostics/log.h"
#include "encoding/encoding.h"
#include "servers/server_entry_line.h"

namespace {

constexpr const char* kMutexPrefix = "Local\\ServerListMutex-";
// With a list name behind it this names that list's own value, such as "ServersVPN"; alone it is
// the whole name of the older shared value.
constexpr const char* kValuePrefix = "Servers";

using Lock = std::lock_guard<platform::NamedMutex>;

// Each thread shuffles with its own generator, so threads never share its state.
std::mt19937& ShuffleGenerator() {
  // Seeded once, at the thread's first shuffle; later calls continue the same sequence.
  thread_local std::mt19937 generator{std::random_device{}()};
  return generator;
}

void Shuffle(ServerEntries& entries) { std::shuffle(entries.begin(), entries.end(), ShuffleGenerator()); }

ServerEntries::iterator FindAddress(ServerEntries& entries, const std::string& address) {
  return std::find_if(entries.begin(), entries.end(),
                      [&address](const ServerEntry& entry) { return entry.ipAddress == address; });
}

// Directly behind the first entry, so that the stored best server stays first.
ServerEntries::iterator BehindFirst(ServerEntries& entries) {
  return entries.empty() ? entries.begin() : entries.begin() + 1;
}

// Hex digits cannot contain a line feed, so the separator stays unambiguous whatever an entry's
// fields hold. Taking a span lets WriteListToSystem encode just the front of a list without
// copying it.
std::string Encode(std::span<const ServerEntry> entries) {
  std::string text;
  for (const ServerEntry& entry : entries) {
    text += Hexlify(entry.ToString());
    text += '\n';
  }
  return text;
}

// The text of the named value, else of the shared older value "Servers"; false
// when neither can be read.
bool ReadListText(const std::string& valueName, std::string& text) {
  // The older value is a source for reading only: writes go to the list's own value, which is
  // found first from then on.
  return ReadRegistryStringValue(valueName, text) || ReadRegistryStringValue(kValuePrefix, text);
}

void LogPlain(const std::string& text) { PostLogMessage(false, text); }

void LogDebug(const wchar_t* format, const wchar_t* context) {
  PostLogMessage(LogSensitivity::Plain, true, format, context);
}

}  // namespace

ServerList::ServerList(const std::string& listName, const std::string& embeddedList)
    : listName_(listName), embeddedList_(embeddedList), mutex_(kMutexPrefix + listName) {}

ServerList::~ServerList() = default;

std::string ServerList::SystemValueName() const { return kValuePrefix + listName_; }

ServerList::Reading ServerList::ReadLines(const std::string& text, bool stopAtDamage) {
  Reading reading;
  size_t start = 0;
  // Blank lines are counted too, so the numbers match the text. A final line feed starts no
  // further line: "a\nb" and "a\nb\n" both give two.
  for (size_t number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    try {
      ServerEntry entry = ReadServerEntryLine(std::string_view(text).substr(start, end - start));
      if (entry.webServerCertificate != "None") reading.entries.push_back(std::move(entry));
    } catch (const std::exception& error) {
      if (stopAtDamage) throw;
      reading.damagedLines.emplace_back(number, error.what());
      // Kept as the exception itself, not just its text, so that GetListFromSystem can later
      // rethrow it with its original type, even from a cached reading.
      if (!reading.firstError) reading.firstError = std::current_exception();
    }
    start = end + 1;
  }
  return reading;
}

ServerEntries ServerList::Salvage(const Reading& reading) {
  if (reading.damagedLines.empty()) return reading.entries;
  // When no entry is left, one log line with the first error stands for all the damage.
  if (reading.entries.empty()) {
    LogPlain("Not using corrupt System Server List: " + reading.damagedLines.front().second);
    return {};
  }
  // A line is damaged on its own (a cut write, a bad edit); the servers of the
  // other lines, which may be the only ones that still answer, are kept.
  for (const auto& [number, error] : reading.damagedLines) {
    LogPlain("Dropping damaged line " + std::to_string(number) + " of the System Server List: " + error);
  }
  return reading.entries;
}

ServerEntries ServerList::ParseServerEntries(const std::string& text) {
  return ReadLines(text, true).entries;
}

ServerEntries ServerList::GetListFromRegistryValue(const std::string& valueName) {
  std::string text;
  if (!ReadListText(valueName, text)) return {};
  return ParseServerEntries(text);
}

ServerEntries ServerList::SalvageListFromRegistryValue(const std::string& valueName) {
  std::string text;
  if (!ReadListText(valueName, text)) return {};
  return Salvage(ReadLines(text, false));
}

std::string ServerList::EncodeServerEntries(const ServerEntries& entries) { return Encode(entries); }

ServerList::Reading ServerList::ReadSystemList() {
  Lock lock(mutex_);
  std::string text;
  if (!ReadListText(SystemValueName(), text)) return {};
  // The registry is read each time because another process may have changed it. The first test
  // matters for an empty text, which would equal the initial lastSystemText_ although nothing has
  // been parsed yet. The text is replaced after the parse, so an exception there leaves the old
  // pair matching.
  if (!lastSystemReading_ || text != lastSystemText_) {
    lastSystemReading_ = ReadLines(text, false);
    lastSystemText_ = std::move(text);
  }
  return *lastSystemReading_;
}

ServerEntries ServerList::GetListFromSystem() {
  Reading reading = ReadSystemList();
  if (reading.firstError) std::rethrow_exception(reading.firstError);
  return std::move(reading.entries);
}

ServerEntries ServerList::GetListFromEmbeddedValues() {
  Lock lock(mutex_);
  // Runs once per object: either the entries or the error is set afterwards, and later calls
  // return a copy or rethrow without parsing.
  if (!embeddedEntries_ && !embeddedError_) {
    try {
      embeddedEntries_ = ParseServerEntries(embeddedList_);
    } catch (...) {
      embeddedError_ = std::current_exception();
    }
  }
  if (embeddedError_) std::rethrow_exception(embeddedError_);
  return *embeddedEntries_;
}

ServerEntries ServerList::GetList() {
  Lock lock(mutex_);
  ServerEntries merged = Salvage(ReadSystemList());
  ServerEntries embedded;
  try {
    embedded = GetListFromEmbeddedValues();
  } catch (const std::exception& error) {
    LogPlain(std::string("Not using corrupt Embedded Server List: ") + error.what());
  }
  Shuffle(embedded);
  for (ServerEntry& entry : embedded) {
    auto stored = FindAddress(merged, entry.ipAddress);
    if (stored == merged.end()) {
      // Each insertion goes to position 1, so later ones land ahead of earlier ones: stored A, B
      // with embedded C, D becomes A, D, C, B. With nothing stored, the first shuffled entry
      // becomes the front.
      merged.insert(BehindFirst(merged), std::move(entry));
    } else if (!entry.sshObfuscatedKey.empty() && stored->sshObfuscatedKey.empty()) {
      // Stored data wins, except that a built-in obfuscation key fills a gap.
      *stored = std::move(entry);
    }
  }
  WriteListToSystem(merged);
  try {
    // Reading back returns what the registry really holds, for instance a list that
    // WriteListToSystem had to halve.
    return GetListFromSystem();
  } catch (const std::exception& error) {
    PostLogMessage(true, std::string("Just wrote a corrupt System Server List: ") + error.what());
    return merged;
  }
}

int ServerList::AddEntriesToList(const std::vector<std::string>& newServerEntryLines,
                                 const std::optional<ServerEntry>& serverEntry) {
  Lock lock(mutex_);
  if (newServerEntryLines.empty() && !serverEntry) return 0;
  ServerEntries newEntries;
  for (const std::string& line : newServerEntryLines) {
    // All lines are decoded before GetList is called, so a damaged one throws while the stored
    // list is still untouched.
    newEntries.push_back(ReadServerEntryLine(line));
  }
  if (serverEntry) newEntries.push_back(*serverEntry);
  Shuffle(newEntries);

  ServerEntries list = GetList();
  int added = 0;
  for (ServerEntry& entry : newEntries) {
    auto known = FindAddress(list, entry.ipAddress);
    // An address that occurs twice among the new entries is found here the second time, so it
    // overwrites the first and is counted once.
    if (known != list.end()) {
      *known = std::move(entry);
    } else {
      list.insert(BehindFirst(list), std::move(entry));
      ++added;
    }
  }
  WriteListToSystem(list);
  return added;
}

void ServerList::MoveEntriesToFront(const ServerEntries& entries, bool toVeryFront) {
  Lock lock(mutex_);
  ServerEntries list = GetList();
  // Walking backwards and inserting at a fixed place leaves the entries in their
  // given order.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    bool wasFirst = false;
    auto listed = FindAddress(list, entry->ipAddress);
    if (listed != list.end()) {
      // The serialized forms are compared, so a difference in any field that ToString writes
      // leaves the listed entry and its position alone.
      if (listed->ToString() != entry->ToString()) continue;
      // Noted before the erase, which invalidates the iterator. Without it, moving the current
      // first entry would put it behind the second and demote it.
      wasFirst = listed == list.begin();
      list.erase(listed);
    }
    // Entries C, D moved in A, B, C, D give A, C, D, B, or C, D, A, B with toVeryFront. An entry
    // that was not listed is added.
    list.insert(toVeryFront || wasFirst ? list.begin() : BehindFirst(list), *entry);
  }
  WriteListToSystem(list);
}

void ServerList::MarkServersFailed(const ServerEntries& entries) {
  constexpr const wchar_t* kContext = L"ServerList::MarkServersFailed";
  Lock lock(mutex_);
  ServerEntries list = GetList();
  if (list.empty() || entries.empty()) return;
  PostLogMessage(LogSensitivity::Plain, true, L"%s: Marking %d servers failed", kContext,
                 static_cast<int>(entries.size()));
  bool moved = false;
  for (const ServerEntry& failed : entries) {
    auto listed = FindAddress(list, failed.ipAddress);
    if (listed == list.end()) continue;
    // The listed copy is what moves, since the caller's may differ in other fields. Failures of B,
    // then A in A, B, C give C, B, A.
    ServerEntry entry = std::move(*listed);
    list.erase(listed);
    list.push_back(std::move(entry));
    moved = true;
  }
  if (moved) {
    WriteListToSystem(list);
  } else {
    LogDebug(L"%s: Couldn't find server", kContext);
  }
}

int ServerList::RemoveEntries(const std::vector<std::string>& addresses) {
  Lock lock(mutex_);
  ServerEntries list = GetList();
  const auto removed = std::erase_if(list, [&](const ServerEntry& entry) {
    return std::find(addresses.begin(), addresses.end(), entry.ipAddress) != addresses.end();
  });
  if (removed > 0) WriteListToSystem(list);
  return static_cast<int>(removed);
}

void ServerList::WriteListToSystem(const ServerEntries& entries) {
  Lock lock(mutex_);
  size_t count = entries.size();
  for (;;) {
    bool tooLarge = false;
    // A failure for any reason other than size ends the loop too, as a shorter list would not
    // help.
    if (WriteRegistryStringValue(SystemValueName(),
                                 Encode(std::span<const ServerEntry>(entries).first(count)), tooLarge) ||
        !tooLarge) {
      return;
    }
    // Only the store's refusal limits the list; halving keeps the preferred front.
    const size_t half = count / 2;
    // Ten refused entries are retried as 5, then 2, and then given up; three are not halved at
    // all, because one server would be left.
    if (half < 2) {
      PostLogMessage(LogSensitivity::Plain, true,
                     L"%s: List is still too long to write to registry, but there are only %ld entries",
                     L"ServerList::WriteListToSystem", static_cast<long>(count));
      return;
    }
    LogDebug(L"%s: List is too long to write to registry, truncating", L"ServerList::WriteListToSystem");
    count = half;
  }
}
