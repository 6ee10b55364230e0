#include "diagnostics/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/sync.h"
#include "platform/window_messages.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace {

// Debug lines are recorded but never shown; nothing in the client turns this on.
constexpr bool kDebugOutputSwitch = false;

constexpr std::wstring_view kDebugPrefix = L"DEBUG: ";

// Both histories live from first use to process exit and are never trimmed.
struct StatusHistory {
  platform::Mutex mutex;
  std::vector<StatusHistoryEntry> entries;
};

struct DiagnosticHistory {
  platform::Mutex mutex;
  Json::Value records{Json::arrayValue};
};

StatusHistory& TheStatusHistory() {
  static StatusHistory history;
  return history;
}

DiagnosticHistory& TheDiagnosticHistory() {
  static DiagnosticHistory history;
  return history;
}

// Standard error of a program started from the desktop ends up in the session
// journal on disk, and the lines hold server addresses and the user's
// destinations; so they go there only for someone watching a terminal or for a
// developer who asks with TOV_DEBUG=1. Decided once: neither changes while the
// client runs.
bool DebugOutputWanted() {
  static const bool wanted = [] {
    const char* variable = std::getenv("TOV_DEBUG");
    return (variable != nullptr && std::string_view(variable) == "1") || isatty(STDERR_FILENO) == 1;
  }();
  return wanted;
}

// Stands in for the debugger output.
void WriteDebugOutput(const std::string& text) {
  if (!DebugOutputWanted()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void Record(LogSensitivity sensitivity, bool debug, const std::wstring& line, std::wstring_view format) {
  const std::wstring* chosen = nullptr;
  std::wstring formatText;
  if (sensitivity == LogSensitivity::Plain) {
    chosen = &line;
  } else if (sensitivity == LogSensitivity::PrivateArgs) {
    formatText.assign(format);
    chosen = &formatText;
  }
  StatusHistory& history = TheStatusHistory();
  AutoMUTEX lock(history.mutex);
  if (chosen) history.entries.push_back({*chosen, GetISO8601DatetimeString(), debug});
}

void Deliver(LogSensitivity sensitivity, bool debug, std::wstring formatted, std::wstring_view format) {
  std::wstring line = debug ? std::wstring(kDebugPrefix) + formatted : std::move(formatted);
  Record(sensitivity, debug, line, format);
  if (!debug || kDebugOutputSwitch) {
    platform::PostMainWindowMessage({platform::WM_TOV_LOG, debug ? 0u : 1u, 0, std::move(line)});
  }
}

}  // namespace

void PostLogMessageArgs(LogSensitivity sensitivity, bool debug, std::wstring_view format,
                        std::initializer_list<LogArg> args) {
  try {
    Deliver(sensitivity, debug, FormatLogLine(format, std::span<const LogArg>(args.begin(), args.size())),
            format);
  } catch (const std::exception&) {
    // Out of memory: the line is dropped, as logging never fails its caller.
  }
}

void PostLogMessage(bool debug, const std::string& text) {
  try {
    Deliver(LogSensitivity::Plain, debug, WidenForLog(text), {});
  } catch (const std::exception&) {
  }
}

void AddDiagnosticRecord(const std::string& name, const Json::Value& data) {
  try {
    Json::Value record(Json::objectValue);
    record["timestamp!!timestamp"] = NarrowForLog(GetISO8601DatetimeString());
    record["msg"] = name;
    record["data"] = data;
    WriteDebugOutput(WriteCompactJson(record));
    DiagnosticHistory& history = TheDiagnosticHistory();
    AutoMUTEX lock(history.mutex);
    history.records.append(std::move(record));
  } catch (const std::exception&) {
  }
}

void AddDiagnosticRecord(const std::string& name, const char* jsonText) {
  Json::Value data;
  if (jsonText != nullptr && !ParseJsonLenient(jsonText, data)) return;
  AddDiagnosticRecord(name, data);
}

std::vector<StatusHistoryEntry> GetStatusHistory() {
  StatusHistory& history = TheStatusHistory();
  AutoMUTEX lock(history.mutex);
  return history.entries;
}

Json::Value GetDiagnosticHistory() {
  DiagnosticHistory& history = TheDiagnosticHistory();
  AutoMUTEX lock(history.mutex);
  return history.records;
}

std::wstring HandleLogWindowMessage(unsigned priority, const std::wstring& line) {
  const std::string narrowLine = NarrowForLog(line);
  Json::Value object(Json::objectValue);
  object["priority"] = priority;
  object["message"] = narrowLine;
  WriteDebugOutput(narrowLine + "\n");
  return WidenForLog(WriteCompactJson(object));
}
