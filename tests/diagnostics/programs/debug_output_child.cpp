// Makes the debug output of a client run: one shown line as the window hands it on,
// and one diagnostic record, both with a server address in them.

#include <json/value.h>

#include "diagnostics/log.h"

int main() {
  HandleLogWindowMessage(1, L"Connecting to 192.0.2.44");
  Json::Value data(Json::objectValue);
  data["ipAddress"] = "192.0.2.45";
  AddDiagnosticRecord("ServerResponseCheck", data);
  return 0;
}
