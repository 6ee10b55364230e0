#pragma once
// The one log of the client and its two in-memory histories.
//
// Every line goes to the status history (according to its sensitivity) and, when
// it is not a debug line, to the main window as WM_TOV_LOG. There is no log file:
// the histories leave the process only inside a feedback package. The diagnostic
// history holds structured records (tunnel-core notices, probe results).
//
// The debug output (shown lines and diagnostic records as they are made) goes to
// standard error only when that is a terminal or TOV_DEBUG=1 is set.
//
// Every function here may be called from any thread at any time, before the main
// window exists and after it has gone; none of them throws. The history locks are
// innermost: the log takes no other lock while it holds one of them.

#include <initializer_list>
#include <string>
#include <vector>

#include <json/value.h>

#include "diagnostics/log_format.h"

enum class LogSensitivity : int {
  Plain = 0,        // the whole line is recorded
  Private = 1,      // nothing is recorded
  PrivateArgs = 2,  // only the format is recorded, without its values
};

struct StatusHistoryEntry {
  std::wstring message;
  std::wstring timestamp;
  bool debug = false;
};

// Logs a line made from a printf-style wide format and its values. Debug lines
// carry the prefix "DEBUG: " and are recorded but not shown.
void PostLogMessageArgs(LogSensitivity sensitivity, bool debug, std::wstring_view format,
                        std::initializer_list<LogArg> args);

template <typename... Args>
void PostLogMessage(LogSensitivity sensitivity, bool debug, std::wstring_view format, const Args&... args) {
  PostLogMessageArgs(sensitivity, debug, format, {LogArg(args)...});
}

// Logs a UTF-8 text as it stands (a "%" in it is an ordinary character), plain.
void PostLogMessage(bool debug, const std::string& text);

// Appends {"timestamp!!timestamp": now, "msg": name, "data": data}.
void AddDiagnosticRecord(const std::string& name, const Json::Value& data);

// Parses the text as JSON and appends it as the record's data; a text that does
// not parse adds nothing; no text (nullptr) adds a record with null data.
void AddDiagnosticRecord(const std::string& name, const char* jsonText);

// Copies of the histories, taken under their locks.
std::vector<StatusHistoryEntry> GetStatusHistory();
Json::Value GetDiagnosticHistory();

// The window procedure's share of WM_TOV_LOG, for the UI thread: writes the line
// to the debug output and returns the compact JSON text
// {"message": line, "priority": priority} that the window posts on as
// WM_TOV_ADD_LOG.
std::wstring HandleLogWindowMessage(unsigned priority, const std::wstring& line);
