/*
 * Stores the page's texts by key, with one locale for the whole store. AddStringTableEntry parses
 * and checks an entry before it takes the lock; the two readers copy out under that same lock, so
 * callers hold no reference into the map.
 */
#include "util/string_table.h"

#include <map>
#include <stdexcept>

#include <json/value.h>

#include "diagnostics/log.h"
#include "platform/sync.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace {

constexpr const wchar_t* kAddContext = L"AddStringTableEntry";

struct StringTable {
  platform::Mutex mutex;
  std::map<std::string, std::wstring> texts;
  std::wstring locale;
};

// Made on first use and never destroyed, so it serves static initialisers and
// the threads that still run while the process exits.
StringTable& Table() {
  static StringTable* table = new StringTable;
  return *table;
}

}  // namespace

void AddStringTableEntry(const std::string& jsonText) {
  Json::Value entry;
  if (!ParseJsonLenient(jsonText, entry)) {
    PostLogMessage(LogSensitivity::Plain, true, L"%s:%d: Failed to parse string table entry", kAddContext,
                   __LINE__);
    return;
  }
  try {
    if (!entry.isObject() || !entry.isMember("key") || !entry.isMember("string")) return;
    // A missing locale does not reject the entry: it reads as empty and becomes the current
    // locale.
    const std::string locale = entry.get("locale", "").asString();
    const std::string key = entry.get("key", "").asString();
    const std::string text = entry.get("string", "").asString();
    if (key.empty() || text.empty()) return;
    // Both conversions can throw, so they run before the table is touched; a bad locale then
    // cannot leave a new text behind.
    std::wstring wideText = UTF8ToWString(text);
    std::wstring wideLocale = UTF8ToWString(locale);
    StringTable& table = Table();
    AutoMUTEX lock(table.mutex);
    table.texts[key] = std::move(wideText);
    // Earlier texts stay: after key "a" in "fa" and key "b" in "en", the locale is "en" while "a"
    // keeps its old text.
    table.locale = std::move(wideLocale);
  } catch (const std::exception& error) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s:%d: JSON parse exception: %S", kAddContext, __LINE__,
                   std::string(error.what()));
  }
}

bool GetLocalizedString(const std::string& key, std::wstring& text) {
  text.clear();
  StringTable& table = Table();
  AutoMUTEX lock(table.mutex);
  auto found = table.texts.find(key);
  if (found == table.texts.end()) return false;
  text = found->second;
  return true;
}

std::wstring GetStringTableLocale() {
  StringTable& table = Table();
  AutoMUTEX lock(table.mutex);
  // The returned copy is made before the lock is released.
  return table.locale;
}
