#include "feedback/diagnostic_info.h"

void GetDiagnosticInfo(Json::Value& info) { info = Json::Value(Json::objectValue); }

void TakeStartupConnectionSnapshot() {}
