#pragma once
// The bridge between the page and the native program, apart from the web view
// itself: the initial page data, the page's "tov:" commands, and the JSON texts
// queued for the page's five script functions.
//
// The page acts only through commands (navigations that the window cancels and
// posts as WM_TOV_PAGE_COMMAND); native code reaches the page only through script
// calls that the window makes on the UI thread for messages 1225 to 1229, and
// only once the page has said "tov:ready".

#include <optional>
#include <string>

#include <json/value.h>

#include "core/connection_manager.h"
#include "proxy/system_proxy_settings.h"

// What the page's commands act on. Called on the UI thread.
class IPageCommandTarget {
 public:
  virtual ~IPageCommandTarget() = default;
  virtual ManagerState ConnectionState() const = 0;
  virtual void StartConnection() = 0;
  virtual void StopConnection(unsigned reasons) = 0;
  // Opens the session's home page, else the given page, whatever "SkipBrowser" says.
  virtual void ShowHomePage(const std::wstring& defaultUrl) = 0;
  virtual void SendFeedback(const std::wstring& feedback) = 0;
  // Anything the page asks for that is not a command; only http and https
  // addresses are opened.
  virtual void OpenBrowser(const std::wstring& url) = 0;
};

// The page's side of the bridge, owned by the main window. UI thread only.
class PageBridge {
 public:
  explicit PageBridge(IPageCommandTarget& target) : target_(target) {}
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Runs one command of the page (the URL of a cancelled navigation).
  void HtmlUI_BeforeNavigateHandler(const std::wstring& url);

  // True once the page has sent "tov:ready"; until then script calls are dropped.
  bool IsUIReady() const { return uiReady_; }

 private:
  void SaveSettings(const std::string& payload);

  IPageCommandTarget& target_;
  bool uiReady_ = false;
};

// The page's script function for one of the messages 1225 to 1229 and the error
// text of its absence; nullopt for any other message.
struct PageScriptFunction {
  const char* name;
  const wchar_t* notFound;
};
std::optional<PageScriptFunction> ScriptFunctionForMessage(unsigned message);

// The JSON object the page starts from: "Settings", "Cookies" and "Config".
Json::Value InitialPageData(float dpiScale);
// The page's address with the initial page data, percent-encoded, as its fragment.
std::string PageUrl(const Json::Value& initialPageData);

// Queue a JSON text for the page's script functions. May be called from any thread.
void HtmlUI_AddNotice(const std::string& noticeType, const std::string& data);
// A complete notice text, as the tunnel-core printed it.
void HtmlUI_AddNotice(const std::string& noticeText);
void HtmlUI_RefreshSettings(const Json::Value& settings, bool success, bool reconnectRequired);
void HtmlUI_UpdateDpiScaling(float dpiScale);
void HtmlUI_AddLog(const std::wstring& logJson);

// The system proxy settings' warnings and errors, as notices for the page.
class PageProxyNotices : public IProxyNoticeSink {
 public:
  void AddNotice(const std::string& noticeType, const std::string& data) override {
    HtmlUI_AddNotice(noticeType, data);
  }
};
