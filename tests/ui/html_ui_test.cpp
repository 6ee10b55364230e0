// The page bridge without a window: each command URL against a recording target,
// and the texts queued for the page's script functions as the window would
// receive them.

#include "ui/html_ui.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "config/build_values.h"
#include "config/registry_functions.h"
#include "config/settings.h"
#include "diagnostics/log_format.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"
#include "platform/window_messages.h"
#include "threads/stop_signal.h"
#include "util/string_table.h"

namespace {

// What the commands asked of the connection manager and the browser, in order.
class RecordingTarget : public IPageCommandTarget {
 public:
  ManagerState ConnectionState() const override { return state; }
  void StartConnection() override { calls.push_back(L"start"); }
  // The reasons number is written in decimal into the record, so an expected "stop 1" checks both
  // that the stop happened and that its reasons value was 1.
  void StopConnection(unsigned reasons) override { calls.push_back(L"stop " + std::to_wstring(reasons)); }
  void ShowHomePage(const std::wstring& defaultUrl) override { calls.push_back(L"home " + defaultUrl); }
  void SendFeedback(const std::wstring& feedback) override { calls.push_back(L"feedback " + feedback); }
  void OpenBrowser(const std::wstring& url) override { calls.push_back(L"browser " + url); }

  // A test sets this before it sends a command, because the bridge's choices depend on it. Left at
  // Stopped, a banner click is expected at OpenBrowser; with Connected it is expected at
  // ShowHomePage.
  ManagerState state = ManagerState::Stopped;
  std::vector<std::wstring> calls;
};

// The main window as the bridge reaches it: every post, kept.
class RecordingWindow : public platform::IMainWindow {
 public:
  // Registers itself as the one main window of the process, so it must exist before the code under
  // test posts anything. The destructor sets null rather than the window that was registered
  // before: once an inner RecordingWindow is gone, an outer one receives no more posts.
  RecordingWindow() { platform::SetMainWindow(this); }
  ~RecordingWindow() override { platform::SetMainWindow(nullptr); }
  bool Post(platform::WindowMessage message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    posts_.push_back(std::move(message));
    return true;
  }
  // Returns a copy made under the lock, so a caller can walk the posts while another thread is
  // still in Post.
  std::vector<platform::WindowMessage> Posts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }
  // The JSON of the posts of one message number.
  std::vector<Json::Value> JsonOf(unsigned message) {
    std::vector<Json::Value> texts;
    for (const auto& post : Posts()) {
      Json::Value json;
      // Posts with another number, or whose text doesn't parse, are left out. A test that checks
      // the size of the result therefore also checks that each counted post held readable JSON.
      if (post.message == message && ParseJsonLenient(NarrowForLog(post.text), json)) texts.push_back(json);
    }
    return texts;
  }

 private:
  std::mutex mutex_;
  std::vector<platform::WindowMessage> posts_;
};

class PageBridgeTest : public ::testing::Test {
 protected:
  // The result holds everything recorded since the test began, not just what this URL caused,
  // because target_ is never cleared between runs.
  std::vector<std::wstring> Run(const std::wstring& url) {
    bridge_.HtmlUI_BeforeNavigateHandler(url);
    return target_.calls;
  }

  // Members are built in this order and destroyed in reverse. The window is registered before the
  // bridge exists and outlives it, and target_ has to come before bridge_, which is built from it.
  RecordingWindow window_;
  RecordingTarget target_;
  PageBridge bridge_{target_};
};

std::wstring Browser(const std::wstring& url) { return L"browser " + url; }

// The command table's matching rules: exact commands take nothing after them,
// prefix commands need a payload, and whatever is not a command goes to the
// browser as it is.
TEST_F(PageBridgeTest, CommandsMatchExactlyOrByPrefixAndTheRestGoToTheBrowser) {
  // Each row gives a URL and the full list of calls it may cause. For example, "tov:stop" gives
  // "stop 1", but with one trailing space it is no longer the exact command, so the browser gets
  // it with the space still there.
  const struct {
    std::wstring url;
    std::vector<std::wstring> calls;
  } kCases[] = {
      {L"tov:start", {L"start"}},
      {L"tov:start?now", {Browser(L"tov:start?now")}},
      {L"tov:startx", {Browser(L"tov:startx")}},
      {L"tov:stop", {L"stop 1"}},
      {L"tov:stop ", {Browser(L"tov:stop ")}},
      {L"tov:ready?", {Browser(L"tov:ready?")}},
      {L"tov:stringtable?", {Browser(L"tov:stringtable?")}},
      {L"tov:sendfeedback?", {Browser(L"tov:sendfeedback?")}},
      {L"tov:setcookies?", {Browser(L"tov:setcookies?")}},
      {L"tov:savesettings?", {Browser(L"tov:savesettings?")}},
      {L"tov:bannerclick", {L"browser " + std::wstring(INFO_PAGE_URL_W)}},
      {L"tov:bannerclick?x", {Browser(L"tov:bannerclick?x")}},
      {L"tov:unknown", {Browser(L"tov:unknown")}},
      {L"https://example.org/a?b=c", {Browser(L"https://example.org/a?b=c")}},
      // Feedback text is UTF-8 escaped by the page and arrives as the same text.
      {L"tov:sendfeedback?%7B%22m%22%3A%22%E4%BD%A0%E5%A5%BD%20%C3%A9%22%7D",
       {L"feedback {\"m\":\"\u4f60\u597d \u00e9\"}"}},
      // Escaped bytes that are no UTF-8 are not sent, and stop nothing else.
      {L"tov:sendfeedback?%FF%FE", {}},
      {L"tov:sendfeedback?x", {L"feedback x"}},
  };
  for (const auto& c : kCases) {
    // A fresh target and bridge for each row keep calls and readiness from carrying over into the
    // next one.
    RecordingTarget target;
    PageBridge bridge(target);
    bridge.HtmlUI_BeforeNavigateHandler(c.url);
    EXPECT_EQ(target.calls, c.calls) << NarrowForLog(c.url);
    // No row is the exact "tov:ready", so none may mark the page ready; "tov:ready?" is the near
    // miss this guards against.
    EXPECT_FALSE(bridge.IsUIReady()) << NarrowForLog(c.url);
  }
}

TEST_F(PageBridgeTest, ReadyMarksThePageReadyAndPostsTheReadyMessage) {
  // Commands that come before "tov:ready" act at once: only script calls wait.
  EXPECT_EQ(Run(L"tov:start"), std::vector<std::wstring>{L"start"});
  EXPECT_FALSE(bridge_.IsUIReady());
  Run(L"tov:ready");
  EXPECT_TRUE(bridge_.IsUIReady());
  const auto posts = window_.Posts();
  // The count covers the whole test, so it also shows that the earlier "tov:start" posted nothing
  // to the window.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].message, platform::WM_TOV_UI_READY);
}

TEST_F(PageBridgeTest, StringTableEntriesNeedAKeyAndAText) {
  Run(L"tov:stringtable?" +
      UTF8ToWString(PercentEncodeComponent(
          R"({"locale":"fa","key":"bridge#title","string":"\u0633\u0644\u0627\u0645"})")));
  std::wstring text;
  ASSERT_TRUE(GetLocalizedString("bridge#title", text));
  EXPECT_EQ(text, L"\u0633\u0644\u0627\u0645");
  EXPECT_EQ(GetStringTableLocale(), L"fa");

  // An empty text changes neither the table nor the locale; a payload that is no
  // JSON is dropped.
  Run(L"tov:stringtable?" +
      UTF8ToWString(PercentEncodeComponent(R"({"locale":"de","key":"bridge#title","string":""})")));
  Run(L"tov:stringtable?x");
  // The text and the locale must still be those of the first command: neither the "de" entry with
  // its empty text nor the payload "x" may have replaced them.
  ASSERT_TRUE(GetLocalizedString("bridge#title", text));
  EXPECT_EQ(text, L"\u0633\u0644\u0627\u0645");
  EXPECT_EQ(GetStringTableLocale(), L"fa");
  // Even the dropped payloads count as handled commands, so nothing falls through to the browser.
  EXPECT_TRUE(target_.calls.empty());
}

TEST_F(PageBridgeTest, CookiesAreStoredAsTheyAreDecoded) {
  Run(L"tov:setcookies?" + UTF8ToWString(PercentEncodeComponent(R"({"lang":"fr","tab":2})")));
  // Compared as text, not as parsed JSON: storing the same members with other spacing or in
  // another order would fail here.
  EXPECT_EQ(Settings::UICookies(), R"({"lang":"fr","tab":2})");
  EXPECT_TRUE(target_.calls.empty());
}

TEST_F(PageBridgeTest, BannerOpensTheHomePageWhileConnected) {
  target_.state = ManagerState::Connected;
  EXPECT_EQ(Run(L"tov:bannerclick"), std::vector<std::wstring>{L"home " + std::wstring(INFO_PAGE_URL_W)});
}

// Saving settings reconnects only a connection that is up or coming up, and
// only when a changed setting needs it; the page always hears the outcome.
TEST_F(PageBridgeTest, SavingSettingsReconnectsOnlyWhenConnectedAndNeeded) {
  // The rows depend on their order, since saved settings last from one to the next. Port 8083 is
  // new in the third row and forces a reconnect while Starting; the fourth sends 8083 again while
  // Connected, nothing has changed, and no reconnect follows.
  const struct {
    ManagerState state;
    const char* settings;
    bool success;
    bool reconnect;
  } kCases[] = {
      {ManagerState::Stopped, R"({"LocalHttpProxyPort":8081})", true, false},
      {ManagerState::Connected, R"({"LocalHttpProxyPort":8082})", true, true},
      {ManagerState::Starting, R"({"LocalHttpProxyPort":8083})", true, true},
      {ManagerState::Connected, R"({"LocalHttpProxyPort":8083})", true, false},
      {ManagerState::Connected, "not json", false, false},
  };
  for (const auto& c : kCases) {
    // Takes over from the fixture's window for this row, so the count of refresh messages below
    // starts from zero each time.
    RecordingWindow window;
    RecordingTarget target;
    target.state = c.state;
    PageBridge bridge(target);
    bridge.HtmlUI_BeforeNavigateHandler(L"tov:savesettings?" +
                                        UTF8ToWString(PercentEncodeComponent(c.settings)));
    const auto refreshes = window.JsonOf(platform::WM_TOV_REFRESH_SETTINGS);
    // Exactly one refresh is due even when the payload is not JSON. This has to be an ASSERT
    // because the lines below index the first element.
    ASSERT_EQ(refreshes.size(), 1u) << c.settings;
    EXPECT_EQ(refreshes[0]["success"].asBool(), c.success) << c.settings;
    EXPECT_EQ(refreshes[0]["reconnectRequired"].asBool(), c.reconnect) << c.settings;
    // The message carries the settings as they stand after the command, also when saving failed.
    // Both sides go through the same writer, so equal values give equal text.
    EXPECT_EQ(WriteCompactJson(refreshes[0]["settings"]), WriteCompactJson(Settings::ToJson())) << c.settings;
    // The stop must come before the start, and with the same reasons value as a plain "tov:stop".
    const std::vector<std::wstring> reconnectCalls = {L"stop 1", L"start"};
    EXPECT_EQ(target.calls, c.reconnect ? reconnectCalls : std::vector<std::wstring>()) << c.settings;
  }
}

TEST(PageScriptFunctionTest, EachScriptMessageHasItsFunctionAndItsLine) {
  // The notFound text is spelled out in each row rather than built from the function name, because
  // in the WM_TOV_UPDATE_DPI row the two use different names.
  const struct {
    unsigned message;
    std::string function;
    std::wstring notFound;
  } kCases[] = {
      {platform::WM_TOV_SET_STATE, "HtmlCtrlInterface_SetState", L"UI: HtmlCtrlInterface_SetState not found"},
      {platform::WM_TOV_ADD_LOG, "HtmlCtrlInterface_AddLog", L"UI: HtmlCtrlInterface_AddLog not found"},
      {platform::WM_TOV_ADD_NOTICE, "HtmlCtrlInterface_AddNotice",
       L"UI: HtmlCtrlInterface_AddNotice not found"},
      {platform::WM_TOV_REFRESH_SETTINGS, "HtmlCtrlInterface_RefreshSettings",
       L"UI: HtmlCtrlInterface_RefreshSettings not found"},
      {platform::WM_TOV_UPDATE_DPI, "HtmlCtrlInterface_UpdateDpiScaling",
       L"UI: HtmlUI_UpdateDpiScaling not found"},
  };
  for (const auto& c : kCases) {
    const auto function = ScriptFunctionForMessage(c.message);
    ASSERT_TRUE(function.has_value()) << c.message;
    EXPECT_EQ(function->name, c.function);
    EXPECT_EQ(function->notFound, c.notFound);
  }
  // Messages without a script function give an empty optional, so a caller has to test the result
  // before using it.
  EXPECT_FALSE(ScriptFunctionForMessage(platform::WM_TOV_PAGE_COMMAND).has_value());
  EXPECT_FALSE(ScriptFunctionForMessage(platform::WM_TOV_LOG).has_value());
}

TEST(PageDataTest, ThePageUrlCarriesTheInitialDataInItsFragment) {
  bool tooLarge = false;
  // Stored before InitialPageData runs, which picks the cookies up from here. The space, # and %
  // in the value are characters that would break the URL or its decoding if they were not escaped.
  ASSERT_TRUE(WriteRegistryStringValue("UICookies", std::string("{\"a\":\"b c#%\"}"), tooLarge));
  const Json::Value data = InitialPageData(1.5f);
  const std::string url = PageUrl(data);
  const std::string prefix = "res:///main.html#";
  ASSERT_EQ(url.compare(0, prefix.size(), prefix), 0) << url;
  // Nothing in the fragment can end it or start a query.
  EXPECT_EQ(url.find_first_of("#?&{} \"", prefix.size()), std::string::npos) << url;

  Json::Value decoded;
  // Undoes the steps in reverse: cut off the prefix, decode the escapes, convert to UTF-8, parse.
  // A literal % in the cookies survives only if it was escaped itself.
  ASSERT_TRUE(ParseJsonLenient(WStringToUTF8(UrlDecode(UTF8ToWString(url.substr(prefix.size())))), decoded));
  EXPECT_EQ(WriteCompactJson(decoded), WriteCompactJson(data));
  EXPECT_EQ(decoded["Cookies"].asString(), "{\"a\":\"b c#%\"}");
  EXPECT_EQ(WriteCompactJson(decoded["Settings"]), WriteCompactJson(Settings::ToJson()));
  const Json::Value& config = decoded["Config"];
  // JsonCpp returns member names in sorted order, so this list is alphabetical and complete: a new
  // Config member has to be added at its sorted place.
  EXPECT_EQ(config.getMemberNames(),
            (std::vector<std::string>{"Banner", "ClientVersion", "DataCollectionInfoURL", "Debug",
                                      "DpiScaling", "FaqURL", "InfoURL", "Language", "NewVersionEmail",
                                      "NewVersionURL", "Version"}));
  EXPECT_EQ(config["ClientVersion"].asString(), CLIENT_VERSION);
  EXPECT_EQ(config["Version"].asString(), CLIENT_VERSION);
  EXPECT_EQ(config["Banner"].asString(), "banner.png");
  EXPECT_EQ(config["InfoURL"].asString(), INFO_PAGE_URL);
  EXPECT_EQ(config["NewVersionEmail"].asString(), NEW_VERSION_EMAIL);
  EXPECT_EQ(config["NewVersionURL"].asString(), DOWNLOAD_PAGE_URL);
  EXPECT_EQ(config["FaqURL"].asString(), FAQ_PAGE_URL);
  EXPECT_EQ(config["DataCollectionInfoURL"].asString(), PRIVACY_PAGE_URL);
  // 1.5 has an exact binary form, so going from float to double and through the JSON text loses
  // nothing.
  EXPECT_DOUBLE_EQ(config["DpiScaling"].asDouble(), 1.5);
  EXPECT_FALSE(config["Debug"].asBool());
}

TEST(PageQueueTest, NoticesReachTheWindowAsTheirJson) {
  // No bridge and no "tov:ready" is involved here: the notice functions post straight to the
  // registered window, which is why it is created first.
  RecordingWindow window;
  HtmlUI_AddNotice("SystemProxySettings::SetProxyWarning", "Office VPN");
  // The single-argument form takes a finished JSON notice, while the form above builds one from a
  // type and a text. That is why data is an object in this notice and a string in the others.
  HtmlUI_AddNotice(R"({"data":{"count":1},"noticeType":"Tunnels","timestamp":"t"})");
  PageProxyNotices proxyNotices;
  proxyNotices.AddNotice("SystemProxySettings::SetProxyError", "");
  const auto notices = window.JsonOf(platform::WM_TOV_ADD_NOTICE);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0]["noticeType"].asString(), "SystemProxySettings::SetProxyWarning");
  EXPECT_EQ(notices[0]["data"].asString(), "Office VPN");
  EXPECT_EQ(notices[1]["noticeType"].asString(), "Tunnels");
  EXPECT_EQ(notices[1]["data"]["count"].asInt(), 1);
  EXPECT_EQ(notices[2]["noticeType"].asString(), "SystemProxySettings::SetProxyError");
  EXPECT_EQ(notices[2]["data"].asString(), "");

  HtmlUI_UpdateDpiScaling(2.0f);
  // The notices went to this same window, but JsonOf picks by message number, so only the scaling
  // post is counted.
  const auto dpi = window.JsonOf(platform::WM_TOV_UPDATE_DPI);
  ASSERT_EQ(dpi.size(), 1u);
  EXPECT_DOUBLE_EQ(dpi[0]["dpiScaling"].asDouble(), 2.0);
}

}  // namespace
