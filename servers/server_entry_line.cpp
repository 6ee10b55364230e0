/*
 * Turns a stored hex line into a server entry and writes the log lines that parsing leaves to its
 * caller: a debug remark for absent extended JSON, the reader's detail for bad JSON.
 */
#include "servers/server_entry_line.h"

#include "diagnostics/log.h"
#include "encoding/encoding.h"

namespace {

constexpr wchar_t kContext[] = L"ServerEntry::FromString";

void LogCorruption(const ServerEntryCorrupt& corrupt) {
  switch (corrupt.WhatFailed()) {
    case ServerEntryCorrupt::Cause::Field:
      // No JSON reader ran into trouble here, so there is no detail to log; the rethrown exception
      // alone reports the failure.
      return;
    case ServerEntryCorrupt::Cause::JsonSyntax:
      PostLogMessage(LogSensitivity::Plain, false, L"%s: Extended JSON parse failed: %S", kContext,
                     corrupt.Detail());
      return;
    case ServerEntryCorrupt::Cause::JsonValue:
      PostLogMessage(LogSensitivity::Plain, false, L"%s: Extended JSON parse exception: %S", kContext,
                     corrupt.Detail());
      return;
  }
}

}  // namespace

ServerEntry ReadServerEntryLine(std::string_view hexLine) {
  ServerEntry entry;
  try {
    if (entry.FromString(Dehexlify(hexLine)) == ServerEntry::ExtendedJson::Absent) {
      PostLogMessage(LogSensitivity::Plain, true, L"%s: Extended JSON values not present", kContext);
    }
  } catch (const ServerEntryCorrupt& corrupt) {
    LogCorruption(corrupt);
    throw;
  }
  return entry;
}
