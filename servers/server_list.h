#pragma once
// The ordered list of known servers of one transport, kept in the registry and
// merged on every read with the list the build carries. Position 0 is the most
// preferred server; servers move to the front as they succeed and to the back as
// they fail.
//
// Every operation reads the stored list, changes it and writes it back under the
// named lock "Local\ServerListMutex-" + list name, which is re-entrant and shared
// by every thread, object and process of the user, so all of them see one list.
// Every operation may be called from any thread.

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/server_entry.h"
#include "config/build_values.h"
#include "platform/named_mutex.h"

class ServerList {
 public:
  // listName is the owning transport's protocol name ("CoreTransport", "VPN").
  // embeddedList is text in the stored form (hex lines separated by line feeds).
  // Throws std::runtime_error when the named lock cannot be had.
  explicit ServerList(const std::string& listName, const std::string& embeddedList = BUILTIN_SERVER_LIST);
  ServerList(const ServerList&) = delete;
  ServerList& operator=(const ServerList&) = delete;
  virtual ~ServerList();

  // The stored list merged with the embedded one, which is then stored. Never
  // fails: each damaged stored line is logged and left out, so that one of them
  // costs no other server; a damaged embedded list is logged and left out whole.
  ServerEntries GetList();

  // Adds the hex-encoded lines and the optional entry; known servers are
  // overwritten in place, new ones go in just behind the first. Returns the number
  // of servers that were new. Throws the error of the first damaged line, before
  // anything is changed.
  int AddEntriesToList(const std::vector<std::string>& newServerEntryLines,
                       const std::optional<ServerEntry>& serverEntry);

  // Puts the entries, in their given order, at the very front (toVeryFront) or
  // just behind the first entry. An entry whose address is listed with different
  // fields is left where it is.
  void MoveEntriesToFront(const ServerEntries& entries, bool toVeryFront = false);

  // Moves each listed entry with one of the given addresses to the end.
  void MarkServersFailed(const ServerEntries& entries);

  // Removes every listed entry with one of the addresses and returns how many
  // went. A server of the embedded list comes back with the next read.
  int RemoveEntries(const std::vector<std::string>& addresses);
  // Replaces the stored list; a list the store refuses as too large is halved,
  // keeping the front, until it fits or has fewer than four entries.
  void WriteListToSystem(const ServerEntries& entries);

  // Read and parse one source; throw the error of the first damaged line.
  ServerEntries GetListFromSystem();
  ServerEntries GetListFromEmbeddedValues();

  // Text to list: one hex-encoded entry per line; entries whose certificate is
  // "None" are left out. Throws the error of the first damaged line (an empty line
  // between two lines is damaged).
  static ServerEntries ParseServerEntries(const std::string& text);

  // The list in the named value, else in the value "Servers", else empty. Throws
  // when the text that was read is damaged.
  static ServerEntries GetListFromRegistryValue(const std::string& valueName);
  // The same list, less its damaged lines, each of which is logged.
  static ServerEntries SalvageListFromRegistryValue(const std::string& valueName);

  // List to text: each entry's line in upper-case hex, each ended by a line feed.
  static std::string EncodeServerEntries(const ServerEntries& entries);

 private:
  // A list text as read: the entries of the lines that read, less those whose
  // certificate is "None", and the number (from 1) and error of each damaged line.
  struct Reading {
    ServerEntries entries;
    std::vector<std::pair<size_t, std::string>> damagedLines;
    std::exception_ptr firstError;
  };

  // Reads every line of a list text; with stopAtDamage the first damaged line's
  // error is thrown instead of recorded.
  static Reading ReadLines(const std::string& text, bool stopAtDamage);
  // The entries of a stored list, having logged what of it is left out.
  static ServerEntries Salvage(const Reading& reading);

  std::string SystemValueName() const;
  Reading ReadSystemList();

  const std::string listName_;
  const std::string embeddedList_;
  platform::NamedMutex mutex_;

  // Parsing a full list costs far more than reading it, and GetList reads the same
  // text twice per call and again on the next; the registry is still read every
  // time, only an identical text skips the parse. Guarded by mutex_.
  std::string lastSystemText_;
  std::optional<Reading> lastSystemReading_;
  // The embedded text never changes, so its parse (or its failure) is kept.
  std::optional<ServerEntries> embeddedEntries_;
  std::exception_ptr embeddedError_;
};
