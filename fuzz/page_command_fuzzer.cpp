// Runs fuzzed text as the URL of a navigation that the page made (a "tov:"
// command, or any other address), with the connection in the state that the
// first byte chooses; then, of the commands with a payload that the second byte
// chooses, one whose payload is the rest as the page escapes it. The page's
// settings, feedback, cookie and string table payloads reach their readers.
// Beyond not crashing, the properties: each command does what it names and
// nothing else (exactly one start or stop, one refresh of the settings that
// asks for a reconnection only while connected or starting and after a save
// that succeeded, and then stops and starts once), whatever is not a command
// goes to the browser as it came; and a payload escaped by the page arrives as
// it was sent (the feedback as text, the cookies as stored).

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/build_values.h"
#include "config/settings.h"
#include "diagnostics/log_format.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"
#include "feedback/feedback.h"
#include "fuzz/private_home.h"
#include "platform/window_messages.h"
#include "threads/stop_signal.h"
#include "ui/html_ui.h"

namespace {

constexpr const char* kPayloadCommands[] = {"tov:savesettings?", "tov:sendfeedback?", "tov:setcookies?",
                                            "tov:stringtable?"};

// What the page's commands asked of the program.
struct Calls {
  int starts = 0;
  std::vector<unsigned> stops;
  std::vector<std::wstring> homePages;
  std::vector<std::wstring> feedback;
  std::vector<std::wstring> browser;
  // Start and stop in the order they came: "s" and "t".
  std::string order;
  bool None() const {
    return starts == 0 && stops.empty() && homePages.empty() && feedback.empty() && browser.empty();
  }
};

class RecordingTarget : public IPageCommandTarget {
 public:
  explicit RecordingTarget(ManagerState state) : state_(state) {}
  const Calls& Made() const { return calls_; }

  ManagerState ConnectionState() const override { return state_; }
  void StartConnection() override {
    ++calls_.starts;
    calls_.order += 's';
  }
  void StopConnection(unsigned reasons) override {
    calls_.stops.push_back(reasons);
    calls_.order += 't';
  }
  void ShowHomePage(const std::wstring& defaultUrl) override { calls_.homePages.push_back(defaultUrl); }
  void SendFeedback(const std::wstring& feedback) override {
    calls_.feedback.push_back(feedback);
    // The page's request read as the feedback thread reads it; with no key to
    // encrypt for, nothing is uploaded.
    FeedbackUpload upload;
    upload.encryptionKey.clear();
    SendFeedbackRequest(feedback, state_ == ManagerState::Connected, upload);
  }
  void OpenBrowser(const std::wstring& url) override { calls_.browser.push_back(url); }

 private:
  ManagerState state_;
  Calls calls_;
};

class RecordingWindow : public platform::IMainWindow {
 public:
  RecordingWindow() { platform::SetMainWindow(this); }
  ~RecordingWindow() override { platform::SetMainWindow(nullptr); }
  bool Post(platform::WindowMessage message) override {
    posted.push_back(std::move(message));
    return true;
  }
  std::vector<platform::WindowMessage> posted;
};

bool StartsWith(const std::wstring& text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The prefix command that the URL is, with something after its prefix.
std::optional<std::wstring> PrefixCommandOf(const std::wstring& url) {
  for (const char* command : kPayloadCommands) {
    const std::wstring prefix = WidenForLog(command);
    if (url.size() > prefix.size() && StartsWith(url, prefix)) return prefix;
  }
  return std::nullopt;
}

// The one settings refresh that a save posts.
void CheckSettingsRefresh(const std::vector<platform::WindowMessage>& posted, const Calls& calls,
                          ManagerState state) {
  if (posted.size() != 1 || posted[0].message != platform::WM_TOV_REFRESH_SETTINGS) std::abort();
  Json::Value refresh;
  if (!ParseJsonLenient(NarrowForLog(posted[0].text), refresh) || !refresh.isObject() ||
      !refresh["success"].isBool() || !refresh["reconnectRequired"].isBool() ||
      !refresh["settings"].isObject()) {
    std::abort();
  }
  const bool reconnect = refresh["reconnectRequired"].asBool();
  if (reconnect && (!refresh["success"].asBool() ||
                    (state != ManagerState::Connected && state != ManagerState::Starting))) {
    std::abort();
  }
  if (reconnect ? calls.order != "ts" || calls.stops[0] != StopReason::UserDisconnect
                : !calls.order.empty()) {
    std::abort();
  }
  if (!calls.homePages.empty() || !calls.feedback.empty() || !calls.browser.empty()) std::abort();
}

void CheckPrefixCommand(const std::wstring& prefix, const std::vector<platform::WindowMessage>& posted,
                        const Calls& calls, ManagerState state) {
  if (prefix == L"tov:savesettings?") return CheckSettingsRefresh(posted, calls, state);
  if (!posted.empty() || calls.starts != 0 || !calls.stops.empty() || !calls.homePages.empty() ||
      !calls.browser.empty() || calls.feedback.size() > 1) {
    std::abort();
  }
  if (prefix != L"tov:sendfeedback?" && !calls.feedback.empty()) std::abort();
}

// Runs the URL and checks that it did what it names.
Calls CheckCommand(const std::wstring& url, ManagerState state) {
  RecordingWindow window;
  RecordingTarget target(state);
  PageBridge bridge(target);
  bridge.HtmlUI_BeforeNavigateHandler(url);
  const Calls& calls = target.Made();
  const std::vector<platform::WindowMessage>& posted = window.posted;
  if (url == L"tov:ready") {
    if (!bridge.IsUIReady() || !calls.None() || posted.size() != 1 ||
        posted[0].message != platform::WM_TOV_UI_READY) {
      std::abort();
    }
    return calls;
  }
  if (bridge.IsUIReady()) std::abort();
  if (const std::optional<std::wstring> prefix = PrefixCommandOf(url)) {
    CheckPrefixCommand(*prefix, posted, calls, state);
    return calls;
  }
  if (!posted.empty()) std::abort();
  if (url == L"tov:start") {
    if (calls.order != "s" || !calls.homePages.empty() || !calls.feedback.empty() || !calls.browser.empty())
      std::abort();
  } else if (url == L"tov:stop") {
    if (calls.order != "t" || calls.stops[0] != StopReason::UserDisconnect || !calls.homePages.empty() ||
        !calls.feedback.empty() || !calls.browser.empty()) {
      std::abort();
    }
  } else if (url == L"tov:bannerclick") {
    const std::vector<std::wstring> info{INFO_PAGE_URL_W};
    const bool connected = state == ManagerState::Connected;
    if (!calls.order.empty() || !calls.feedback.empty() ||
        calls.homePages != (connected ? info : std::vector<std::wstring>()) ||
        calls.browser != (connected ? std::vector<std::wstring>() : info)) {
      std::abort();
    }
  } else {
    if (!calls.order.empty() || !calls.homePages.empty() || !calls.feedback.empty() ||
        calls.browser != std::vector<std::wstring>{url}) {
      std::abort();
    }
  }
  return calls;
}

std::optional<std::wstring> TextOf(const std::string& utf8) {
  try {
    return UTF8ToWString(utf8);
  } catch (const std::range_error&) {
    return std::nullopt;
  }
}

// The payload as the page sends it: every byte but the unreserved ones escaped.
void CheckEscapedPayload(const std::string& command, const std::string& payload, ManagerState state) {
  const Calls calls = CheckCommand(WidenForLog(command + PercentEncodeComponent(payload)), state);
  if (payload.empty()) return;
  if (command == "tov:sendfeedback?") {
    const std::optional<std::wstring> text = TextOf(payload);
    if (text ? calls.feedback != std::vector<std::wstring>{*text} : !calls.feedback.empty()) std::abort();
  } else if (command == "tov:setcookies?") {
    if (Settings::UICookies() != payload) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Settings and cookies are saved to the registry store.
  UsePrivateHome("page_command_fuzzer");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto state = static_cast<ManagerState>(data[0] % 4);
  // The web view hands over the address as UTF-8, which the window widens.
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckCommand(WidenForLog(rest), state);
  const std::string command = kPayloadCommands[data[1] % std::size(kPayloadCommands)];
  CheckEscapedPayload(command, rest.substr(1), state);
  return 0;
}
