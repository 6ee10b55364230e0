/*
 * Feeds JSON state reports to a TerminalReport in the order a session would produce them, and
 * checks which count as news and when the local proxies are told. The report object carries memory
 * from call to call, so the order of the reports matters and a sequence needs a fresh object to
 * start from.
 */
#include "ui/terminal_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kStopped = R"({"state":"stopped"})";
const std::string kStopping = R"({"state":"stopping"})";
const std::string kStarting = R"({"state":"starting","transport":"CoreTransport"})";
const std::string kStartingVpn = R"({"state":"starting","transport":"VPN"})";

std::string Connected(int socks, int http) {
  return R"({"state":"connected","transport":"CoreTransport","socksPort":)" + std::to_string(socks) +
         R"(,"socksPortAuto":true,"httpPort":)" + std::to_string(http) + R"(,"httpPortAuto":true})";
}

struct StatesCase {
  const char* name;
  std::vector<std::string> reports;
  std::vector<std::string> shown;
};

TEST(TerminalReportTest, ShowsTheStatesThatAreNews) {
  // News is judged against what was shown last, not against everything seen: "starting" is shown
  // again after "connected", but not after another "starting". The first case has stopping and
  // stopped before a start, and neither is shown.
  const std::vector<StatesCase> cases = {
      {"the start stops nothing first", {kStopping, kStopped, kStarting}, {kStarting}},
      {"retries while starting", {kStarting, kStarting, kStarting}, {kStarting}},
      {"another transport is news", {kStarting, kStartingVpn}, {kStarting, kStartingVpn}},
      {"a lost tunnel and its return",
       {kStarting, Connected(1080, 8080), kStarting, Connected(1080, 8080)},
       {kStarting, Connected(1080, 8080), kStarting, Connected(1080, 8080)}},
      {"the end, told twice", {kStarting, kStopping, kStopped, kStopped}, {kStarting, kStopping, kStopped}},
  };
  for (const StatesCase& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalReport report;
    std::vector<std::string> shown;
    for (const std::string& state : c.reports) {
      if (report.IsNewState(state)) shown.push_back(state);
    }
    EXPECT_EQ(shown, c.shown);
  }
}

TEST(TerminalReportTest, TellsEachPairOfPortsOnce) {
  TerminalReport report;
  EXPECT_EQ(report.ProxiesToTell(kStarting), "");
  const std::string told = report.ProxiesToTell(Connected(1080, 8080));
  EXPECT_EQ(told, LocalProxiesText(1080, 8080));
  // The literal text pins the wording, which the comparison with LocalProxiesText alone would let
  // change unnoticed.
  EXPECT_TRUE(told.starts_with("Connected. Local proxies: SOCKS 127.0.0.1:1080, HTTP 127.0.0.1:8080\n"))
      << told;
  EXPECT_NE(told.find("curl --socks5-hostname 127.0.0.1:1080 "), std::string::npos) << told;
  EXPECT_NE(told.find("curl -x http://127.0.0.1:8080 "), std::string::npos) << told;
  // A reconnection on the same ports tells nothing new; other ports are told.
  EXPECT_EQ(report.ProxiesToTell(kStarting), "");
  EXPECT_EQ(report.ProxiesToTell(Connected(1080, 8080)), "");
  // One changed port, 1081 for 1080, is enough for the pair to be told again.
  EXPECT_EQ(report.ProxiesToTell(Connected(1081, 8080)), LocalProxiesText(1081, 8080));
}

}  // namespace
