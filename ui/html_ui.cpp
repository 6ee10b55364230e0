/*
 * Turns the page's "tov:" addresses into calls on the command target, and native data into JSON
 * texts posted to the main window. A command without data is compared whole, while one with data
 * is matched by its prefix and its payload is unescaped before use. In the other direction the
 * HtmlUI functions only queue messages, and ScriptFunctionForMessage gives the script function
 * that belongs to each. Saving settings uses both directions: the payload is applied, the outcome
 * is posted back, and a running connection may then be restarted.
 */
#include "ui/html_ui.h"

#include <stdexcept>

#include <json/value.h>

#include "config/build_values.h"
#include "config/registry_functions.h"
#include "config/settings.h"
#include "diagnostics/log.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"
#include "platform/window_messages.h"
#include "threads/stop_signal.h"
#include "util/string_table.h"

namespace {

constexpr const wchar_t* kContext = L"HtmlUI_BeforeNavigateHandler";

constexpr std::wstring_view kReady = L"tov:ready";
// The closing question mark belongs to the prefix, so the payload starts right after it.
constexpr std::wstring_view kStringTable = L"tov:stringtable?";
constexpr std::wstring_view kStart = L"tov:start";
constexpr std::wstring_view kStop = L"tov:stop";
constexpr std::wstring_view kSaveSettings = L"tov:savesettings?";
constexpr std::wstring_view kSendFeedback = L"tov:sendfeedback?";
constexpr std::wstring_view kSetCookies = L"tov:setcookies?";
constexpr std::wstring_view kBannerClick = L"tov:bannerclick";

// Returns -1 for anything but a hex digit, which keeps a malformed escape distinct from a digit of
// value 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A prefix command needs something after its prefix.
bool IsPrefixCommand(const std::wstring& url, std::wstring_view prefix) {
  // The strict comparison makes a bare "tov:savesettings?" no command; it then falls through to
  // the handler's last branch like any unknown address.
  return url.size() > prefix.size() && url.compare(0, prefix.size(), prefix) == 0;
}

// The bytes that the page escaped, after the prefix; nullopt when nothing is
// left after it. Escapes are decoded byte by byte, so the page's UTF-8 comes back
// exactly, whatever it holds.
std::optional<std::string> DecodedPayload(const std::wstring& url, std::wstring_view prefix) {
  const std::string text = NarrowForLog(url);
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the very end is not read past. For "%C3"
    // high is 12 and low is 3, giving the byte 12 * 16 + 3 = 195.
    const int high = i + 2 < text.size() && text[i] == '%' ? HexValue(text[i + 1]) : -1;
    const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (low >= 0) {
      decoded += static_cast<char>(high * 16 + low);
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      // A malformed escape is kept as it stands: "%zz" comes out as the same three characters.
      decoded += text[i];
    }
  }
  // The whole address was decoded, but the prefixes hold no percent sign, so their length is still
  // the right place to cut.
  if (decoded.size() <= prefix.size()) return std::nullopt;
  return decoded.substr(prefix.size());
}

// The format must hold exactly one %s, which the context name fills.
void LogDebug(const wchar_t* format) { PostLogMessage(LogSensitivity::Plain, true, format, kContext); }

void PostToPage(unsigned message, const std::string& json) {
  platform::PostMainWindowMessage({message, 0, 0, WidenForLog(json)});
}

}  // namespace

void PageBridge::HtmlUI_BeforeNavigateHandler(const std::wstring& url) {
  if (url == kReady) {
    LogDebug(L"%s: Ready requested");
    // Set before the message is posted, so that its handler already finds IsUIReady() true.
    uiReady_ = true;
    platform::PostMainWindowMessage({platform::WM_TOV_UI_READY, 0, 0, {}});
  } else if (IsPrefixCommand(url, kStringTable)) {
    LogDebug(L"%s: String table addition requested");
    if (auto payload = DecodedPayload(url, kStringTable)) AddStringTableEntry(*payload);
  } else if (url == kStart) {
    LogDebug(L"%s: Start requested");
    target_.StartConnection();
  } else if (url == kStop) {
    LogDebug(L"%s: Stop requested");
    target_.StopConnection(StopReason::UserDisconnect);
  } else if (IsPrefixCommand(url, kSaveSettings)) {
    LogDebug(L"%s: Save settings requested");
    if (auto payload = DecodedPayload(url, kSaveSettings)) SaveSettings(*payload);
  } else if (IsPrefixCommand(url, kSendFeedback)) {
    LogDebug(L"%s: Send feedback requested");
    if (auto payload = DecodedPayload(url, kSendFeedback)) {
      std::wstring feedback;
      try {
        feedback = UTF8ToWString(*payload);
      } catch (const std::range_error&) {
        // Escaped bytes that are not UTF-8 cannot become the request's text.
        LogDebug(L"%s: feedback is not UTF-8; not sent");
        // Leaves before the "Sending feedback..." line, so the user is not told of a sending that
        // does not happen.
        return;
      }
      PostLogMessage(LogSensitivity::Plain, false, L"Sending feedback...");
      target_.SendFeedback(feedback);
    }
  } else if (IsPrefixCommand(url, kSetCookies)) {
    LogDebug(L"%s: Set cookies requested");
    if (auto payload = DecodedPayload(url, kSetCookies)) {
      bool tooLarge = false;
      WriteRegistryStringValue("UICookies", *payload, tooLarge);
    }
  } else if (url == kBannerClick) {
    LogDebug(L"%s: Banner clicked");
    // The session's home page is asked for only while connected; in any other state the
    // information page is opened directly.
    if (target_.ConnectionState() == ManagerState::Connected) {
      target_.ShowHomePage(INFO_PAGE_URL_W);
    } else {
      target_.OpenBrowser(INFO_PAGE_URL_W);
    }
  } else {
    target_.OpenBrowser(url);
  }
}

// Applies the page's settings and answers in every case, including failure. A reconnect needs
// three things: the save succeeded, the change calls for it, and a connection is up or starting.
void PageBridge::SaveSettings(const std::string& payload) {
  bool reconnectRequested = false;
  const bool success = Settings::FromJson(payload, reconnectRequested);
  const ManagerState state = target_.ConnectionState();
  // Saving while stopped never starts a connection.
  const bool reconnect =
      success && reconnectRequested && (state == ManagerState::Connected || state == ManagerState::Starting);
  // The settings are read back after the save, so the page shows what the program now holds rather
  // than what it sent.
  HtmlUI_RefreshSettings(Settings::ToJson(), success, reconnect);
  if (reconnect) {
    PostLogMessage(LogSensitivity::Plain, false, L"Settings change detected. Reconnecting.");
    // The stop must come before the start, so that the running connection ends and a new one takes
    // its place.
    target_.StopConnection(StopReason::UserDisconnect);
    target_.StartConnection();
  }
}

std::optional<PageScriptFunction> ScriptFunctionForMessage(unsigned message) {
  switch (message) {
    case platform::WM_TOV_SET_STATE:
      return PageScriptFunction{"HtmlCtrlInterface_SetState", L"UI: HtmlCtrlInterface_SetState not found"};
    case platform::WM_TOV_ADD_LOG:
      return PageScriptFunction{"HtmlCtrlInterface_AddLog", L"UI: HtmlCtrlInterface_AddLog not found"};
    case platform::WM_TOV_ADD_NOTICE:
      return PageScriptFunction{"HtmlCtrlInterface_AddNotice", L"UI: HtmlCtrlInterface_AddNotice not found"};
    case platform::WM_TOV_REFRESH_SETTINGS:
      return PageScriptFunction{"HtmlCtrlInterface_RefreshSettings",
                                L"UI: HtmlCtrlInterface_RefreshSettings not found"};
    case platform::WM_TOV_UPDATE_DPI:
      return PageScriptFunction{"HtmlCtrlInterface_UpdateDpiScaling",
                                L"UI: HtmlUI_UpdateDpiScaling not found"};
    default:
      return std::nullopt;
  }
}

// Settings and cookies are read at each call, so the result is a snapshot of that moment; later
// changes reach the page through HtmlUI_RefreshSettings.
Json::Value InitialPageData(float dpiScale) {
  Json::Value config(Json::objectValue);
  config["ClientVersion"] = CLIENT_VERSION;
  config["Language"] = NarrowForLog(GetISO639LanguageName());
  config["Banner"] = "banner.png";
  config["Version"] = CLIENT_VERSION;
  config["InfoURL"] = INFO_PAGE_URL;
  config["NewVersionEmail"] = NEW_VERSION_EMAIL;
  config["NewVersionURL"] = DOWNLOAD_PAGE_URL;
  config["FaqURL"] = FAQ_PAGE_URL;
  config["DataCollectionInfoURL"] = PRIVACY_PAGE_URL;
  config["DpiScaling"] = dpiScale;
  config["Debug"] = false;

  Json::Value data(Json::objectValue);
  data["Settings"] = Settings::ToJson();
  data["Cookies"] = Settings::UICookies();
  data["Config"] = config;
  return data;
}

std::string PageUrl(const Json::Value& initialPageData) {
  // Encoding keeps quotes, spaces or a "#" inside the JSON from breaking the address.
  return "res:///main.html#" + PercentEncodeComponent(WriteCompactJson(initialPageData));
}

// The JSON writer does the escaping, so the data may hold quotes or line breaks.
void HtmlUI_AddNotice(const std::string& noticeType, const std::string& data) {
  Json::Value notice(Json::objectValue);
  notice["noticeType"] = noticeType;
  notice["data"] = data;
  PostToPage(platform::WM_TOV_ADD_NOTICE, WriteCompactJson(notice));
}

// The text is posted without wrapping, so it must already be complete JSON.
void HtmlUI_AddNotice(const std::string& noticeText) { PostToPage(platform::WM_TOV_ADD_NOTICE, noticeText); }

void HtmlUI_RefreshSettings(const Json::Value& settings, bool success, bool reconnectRequired) {
  Json::Value refresh(Json::objectValue);
  refresh["settings"] = settings;
  refresh["success"] = success;
  refresh["reconnectRequired"] = reconnectRequired;
  PostToPage(platform::WM_TOV_REFRESH_SETTINGS, WriteCompactJson(refresh));
}

void HtmlUI_UpdateDpiScaling(float dpiScale) {
  Json::Value dpi(Json::objectValue);
  dpi["dpiScaling"] = dpiScale;
  PostToPage(platform::WM_TOV_UPDATE_DPI, WriteCompactJson(dpi));
}

// The text is already wide JSON, so it skips the widening in PostToPage.
void HtmlUI_AddLog(const std::wstring& logJson) {
  platform::PostMainWindowMessage({platform::WM_TOV_ADD_LOG, 0, 0, logJson});
}
