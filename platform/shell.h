#pragma once
// Opening web addresses the way the user's desktop does. Commands are argument
// vectors: an address is always one argument of its own and never reaches a shell.

#include <optional>
#include <string>
#include <vector>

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
                                                             const std::string& url,
                                                             bool& urlConsumed,
                                                             bool browserVariable = false);

// Hands the URL to the desktop's opener (xdg-open) without waiting for it, in a
// session of its own, apart from the client's terminal. 0 or an error. May be
// called from any thread.
int OpenUrlWithDesktop(const std::string& url);

}  // namespace platform
