#pragma once
// What the terminal a client was started from is told of its connection: the
// local proxies, once per pair of ports, with commands that use them; and, on
// the console, the states that are news. The console and the window both tell
// it, so the text lives here once.

#include <string>
#include <utility>

#include <json/value.h>

// The lines that tell where the local proxies listen; the first begins with
// "Connected. Local proxies: ".
std::string LocalProxiesText(int socksPort, int httpPort);

// Owned by the thread that handles the window's messages.
class TerminalReport {
 public:
  TerminalReport();

  // The local proxies of a state report (the page's JSON text), or empty when
  // it is no "connected" state or its ports were the last ones told.
  std::string ProxiesToTell(const std::string& stateJson);

  // Whether a state report is worth a line: not the one shown last once more,
  // and not the stop of a run that never started.
  bool IsNewState(const std::string& stateJson);

 private:
  std::pair<int, int> toldPorts_{0, 0};  // SOCKS, HTTP
  Json::Value shownState_;
};
