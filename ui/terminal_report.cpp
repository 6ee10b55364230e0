#include "ui/terminal_report.h"

#include "encoding/json_text.h"

namespace {

Json::Value ParsedState(const std::string& stateJson) {
  Json::Value state;
  if (!ParseJsonLenient(stateJson, state) || !state.isObject()) return Json::Value();
  return state;
}

}  // namespace

// A browser is started on a profile of its own: a running one would ignore the proxy.
std::string LocalProxiesText(int socksPort, int httpPort) {
  const std::string socks = "127.0.0.1:" + std::to_string(socksPort);
  const std::string http = "127.0.0.1:" + std::to_string(httpPort);
  return "Connected. Local proxies: SOCKS " + socks + ", HTTP " + http +
         "\n"
         "  a browser through them:  chromium --user-data-dir=\"$(mktemp -d)\" --proxy-server=socks5://" +
         socks +
         "\n"
         "  a page through each:     curl --socks5-hostname " +
         socks + " https://example.com/ ; curl -x http://" + http + " https://example.com/\n";
}

// A client starts stopped, so its first report that it is stopped tells nothing.
TerminalReport::TerminalReport() { shownState_["state"] = "stopped"; }

std::string TerminalReport::ProxiesToTell(const std::string& stateJson) {
  const Json::Value state = ParsedState(stateJson);
  if (state["state"] != "connected") return {};
  const std::pair<int, int> ports{state["socksPort"].asInt(), state["httpPort"].asInt()};
  if (ports == toldPorts_) return {};
  toldPorts_ = ports;
  return LocalProxiesText(ports.first, ports.second);
}

bool TerminalReport::IsNewState(const std::string& stateJson) {
  const Json::Value state = ParsedState(stateJson);
  if (state == shownState_) return false;
  // Starting a run first stops the one before it, which is none at the start.
  if (state["state"] == "stopping" && shownState_["state"] == "stopped") return false;
  shownState_ = state;
  return true;
}
