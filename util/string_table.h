#pragma once
// The texts the page hands to native code in its own language (tray titles and
// messages), and the locale they were given in. One store for the process: the
// page fills it on the UI thread, the tray and the device region read it from
// other threads, so each addition and lookup holds the store's one lock.
//
// Every function here may be called from any thread.

#include <string>

// Adds one entry from the page's JSON text {"locale": ..., "key": ..., "string":
// ...}. An entry with a non-empty key and string replaces the key's text and
// makes its locale the current one; anything else changes nothing.
void AddStringTableEntry(const std::string& jsonText);

// The text of the key; false, with the text emptied, when the page gave none.
bool GetLocalizedString(const std::string& key, std::wstring& text);

// The locale of the last entry that was added; empty before the first.
std::wstring GetStringTableLocale();
