/*
 * Builds one JSON object per state change and posts it to the main window as compact text. The
 * tray is handed its share before the page's text is posted, together with what the change means
 * for the reminder. Nothing is stored between calls, so each report stands alone.
 */
#include "ui/page_state_notifier.h"

#include <json/value.h>

#include "config/settings.h"
#include "diagnostics/log_format.h"
#include "platform/window_messages.h"
#include "encoding/json_text.h"

namespace {

Json::Value StateJson(const char* state) {
  Json::Value json(Json::objectValue);
  json["state"] = state;
  return json;
}

void PostState(const Json::Value& json) {
  platform::PostMainWindowMessage({platform::WM_TOV_SET_STATE, 0, 0, WidenForLog(WriteCompactJson(json))});
}

}  // namespace

void PageStateNotifier::UpdateTray(ReminderChange reminder) {
  if (tray_ != nullptr) tray_->PostTrayStateUpdate(reminder);
}

void PageStateNotifier::SetStateStarting(const std::wstring& transportProtocolName) {
  // Keep leaves a reminder countdown as it was, running or not.
  UpdateTray(ReminderChange::Keep);
  Json::Value json = StateJson("starting");
  json["transport"] = NarrowForLog(transportProtocolName);
  PostState(json);
}

void PageStateNotifier::SetStateConnected(const std::wstring& transportProtocolName, int socksPort,
                                          int httpPort) {
  UpdateTray(ReminderChange::Arm);
  Json::Value json = StateJson("connected");
  json["transport"] = NarrowForLog(transportProtocolName);
  json["socksPort"] = socksPort;
  // Tells whether the port was left open in the settings, not which one is used: setting 0 with
  // socksPort 1080 reports 1080 and true.
  json["socksPortAuto"] = Settings::LocalSocksProxyPort() == 0;
  json["httpPort"] = httpPort;
  json["httpPortAuto"] = Settings::LocalHttpProxyPort() == 0;
  PostState(json);
}

void PageStateNotifier::SetStateStopping() {
  UpdateTray(ReminderChange::Reset);
  PostState(StateJson("stopping"));
}

void PageStateNotifier::SetStateStopped() {
  UpdateTray(ReminderChange::Reset);
  PostState(StateJson("stopped"));
}
