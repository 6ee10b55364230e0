// The client's log for targets that feed it a great many lines: every line is
// formatted and every record's text read as the real log does, and then
// dropped. The real histories keep each line for the life of the process, which
// fills the memory of a run of a few minutes, and the real log prints each
// record. Linked into a target in place of diagnostics/log.cpp, so it offers the
// whole of log.h.

#include "diagnostics/log.h"

#include <exception>

#include "encoding/json_text.h"

void PostLogMessageArgs(LogSensitivity, bool, std::wstring_view format, std::initializer_list<LogArg> args) {
  try {
    FormatLogLine(format, std::span<const LogArg>(args.begin(), args.size()));
  } catch (const std::exception&) {
    // Out of memory: the real log drops the line too.
  }
}

void PostLogMessage(bool, const std::string& text) {
  try {
    WidenForLog(text);
  } catch (const std::exception&) {
  }
}

void AddDiagnosticRecord(const std::string&, const Json::Value&) {}

void AddDiagnosticRecord(const std::string&, const char* jsonText) {
  Json::Value data;
  if (jsonText != nullptr) ParseJsonLenient(jsonText, data);
}

std::vector<StatusHistoryEntry> GetStatusHistory() { return {}; }

Json::Value GetDiagnosticHistory() { return Json::Value(Json::arrayValue); }

std::wstring HandleLogWindowMessage(unsigned, const std::wstring& line) { return line; }
