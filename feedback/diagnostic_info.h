#pragma once
// The diagnostic information object that a feedback package carries when the
// user asks for it: what the machine and the client are ("SystemInformation")
// and the status history ("StatusHistory").

#include <json/value.h>

// Builds the whole object into `info`. Never throws: a fact that cannot be found
// gives its default or null. Called on the feedback thread.
void GetDiagnosticInfo(Json::Value& info);

// Keeps the Internet connection state at start-up, which the object reports
// beside the current one. Called once, on the main thread, before the loop starts.
void TakeStartupConnectionSnapshot();
