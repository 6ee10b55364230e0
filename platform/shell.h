#pragma once
// Opening web addresses the way the user's desktop does. Commands are argument
// vectors: an address is always one argument of its own and never reaches a shell.

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace platform {

// The command that opens `url` in the user's default browser: the first entry of
// $BROWSER, else the Exec line of the desktop's default browser entry (the
// mimeapps.list default for https, http or text/html), else xdg-open.
// urlConsumed tells whether the URL is part of the command; a desktop entry
// without a URL field code takes none. May be called from any thread.
std::vector<std::string> DefaultBrowserCommand(const std::string& url, bool& urlConsumed);

// Splits a command by the desktop-entry rules (blanks separate arguments, double
// quotes group them, backslash escapes inside quotes) and expands its field codes:
// the first %u, %U, %f or %F becomes the URL, as one argument or part of one;
// other field codes are dropped and %% is a percent sign. With browserVariable,
// %s is a URL field code too and a command without one gets the URL appended, as
// $BROWSER commands expect. nullopt when the text is malformed or empty.
std::optional<std::vector<std::string>> ExpandDesktopCommand(const std::string& command,
                                                             const std::string& url, bool& urlConsumed,
                                                             bool browserVariable = false);

// Hands the URL to the desktop's opener (xdg-open) without waiting for it, in a
// session of its own, apart from the client's terminal. 0 or an error. May be
// called from any thread.
int OpenUrlWithDesktop(const std::string& url);

// Starts a program of the user's (a browser, say) from its argument vector, never
// through a shell, in a session of its own, so that a break meant for the client
// (Ctrl+C in its terminal) does not reach it. None, with the error, on failure.
// May be called from any thread.
std::optional<Process> LaunchApplication(const std::vector<std::string>& arguments, int& error);

// What OpenBrowser did with one address; the browser's own start has the first
// address, or none when its command takes none.
struct BrowserOpening {
  enum class Result { Opened, NotWebAddress, LaunchFailed, OpenerFailed };
  std::string url;
  Result result = Result::Opened;
  int error = 0;
};

// Opens the pages: the first in the default browser (its command with the URL as
// one argument), the others through the desktop's opener about 2 seconds apart.
// Only http and https addresses are opened: anything else could name a program
// or a file for the desktop to run, or pass for an option of the browser. Blocks
// for the spacing; callers run it on a worker thread and log the outcomes.
std::vector<BrowserOpening> OpenBrowser(const std::vector<std::string>& urls);

}  // namespace platform
