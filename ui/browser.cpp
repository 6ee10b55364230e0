/*
 * Converts the addresses to UTF-8, hands them to the platform's opener as one batch, and turns
 * each result that is not a success into a log line.
 */
#include "ui/browser.h"

#include <stdexcept>

#include "diagnostics/log.h"
#include "encoding/encoding.h"
#include "platform/shell.h"

namespace {

void LogNotOpened() {
  PostLogMessage(LogSensitivity::Plain, true, L"%s: not an http or https address; not opened",
                 L"OpenBrowser");
}

}  // namespace

void OpenBrowser(const std::vector<std::wstring>& urls) {
  std::vector<std::string> pages;
  for (const auto& url : urls) {
    try {
      // An address that cannot be converted is logged and left out, so the remaining pages still
      // open.
      pages.push_back(WStringToUTF8(url));
    } catch (const std::range_error&) {
      LogNotOpened();
    }
  }
  using Result = platform::BrowserOpening::Result;
  for (const auto& opening : platform::OpenBrowser(pages)) {
    switch (opening.result) {
      case Result::Opened:
        break;
      case Result::NotWebAddress:
        LogNotOpened();
        break;
      case Result::LaunchFailed:
        PostLogMessage(LogSensitivity::Plain, true, L"LaunchApplication failed");
        break;
      case Result::OpenerFailed:
        // Only this failure carries a system error number, so it is the only one printed with a
        // value.
        PostLogMessage(LogSensitivity::Plain, false, L"ShellExecute failed (%d)", opening.error);
        break;
    }
  }
}
