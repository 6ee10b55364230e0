// The relay program as the client meets it: a real process serving its web API
// over HTTPS on loopback, asked through the client's own HTTPSRequest with the
// relay's certificate pinned.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>

#include "threads/stop_signal.h"
#include "net/https_request.h"
#include "servers/session_info.h"
#include "tests/support/log_lines.h"
#include "tests/support/ports.h"
#include "tests/support/relay_process.h"
#include "tests/support/wait_for.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace relaytest {
namespace {

using tovtest::LogLines;

// Every test that must be let in sends this value, so it has to be the one the support code writes
// into the relay's configuration.
constexpr const char* kSecret = tovtest::kRelaySecret;

// The values differ from one another so that a field read into the wrong place shows up. The
// handshake test repeats them as literals, so change both together.
Json::Value HandshakeValues() {
  // A null Json::Value turns into an object on the first named access, and its members into arrays
  // on the first append, so nothing needs declaring beforehand.
  Json::Value handshake;
  handshake["homepages"].append("https://home.example/one");
  handshake["homepages"].append("https://home.example/two");
  handshake["encoded_server_list"].append("3132372E302E302E3120");
  handshake["ssh_port"] = 2222;
  handshake["ssh_username"] = "session-user";
  handshake["ssh_password"] = "session-password";
  handshake["ssh_host_key"] = "AAAAhostkey";
  handshake["ssh_session_id"] = "ABCDEF";
  handshake["l2tp_ipsec_psk"] = "psk-value";
  Json::Value rule;
  rule["regex"] = "^([a-z]+)\\.example$";
  rule["replace"] = "$1";
  // append stores a copy, so the same rule can go into both lists.
  handshake["page_view_regexes"].append(rule);
  handshake["https_request_regexes"].append(rule);
  handshake["preemptive_reconnect_lifetime_milliseconds"] = 60000;
  handshake["upgrade_client_version"] = "7";
  return handshake;
}

// Builds fresh options on each call, so a test can change ports or set adjust without touching
// another test's relay.
tovtest::RelayOptions RelayConfiguration() {
  tovtest::RelayOptions options;
  options.handshake = HandshakeValues();
  return options;
}

// The relay, asked as the client asks it.
class Relay : public tovtest::RelayProcess {
 public:
  using RelayProcess::RelayProcess;

  // A request as the client makes it, pinned to the relay's certificate.
  bool Request(const std::wstring& path, std::string& response,
               const std::optional<std::string>& body = std::nullopt) {
    // The request and the stop signal are made anew for each call, so nothing carries over from an
    // earlier request. Nothing here raises the signal.
    HTTPSRequest request(HTTPSRequestEnvironment{});
    StopSignal signal;
    // Without a body the header is nullopt, the pointer null and the size 0. With one, the bytes
    // stay owned by the caller's optional, which outlives the call. The result is false for an
    // answer such as 400, 403 or 404, which is how the tests see a refusal.
    return request.MakeRequest(
        L"127.0.0.1", Port(), Certificate(), path, response, {&signal, StopReason::All}, true, false,
        body ? std::optional<std::wstring>(L"Content-Type: application/json") : std::nullopt,
        body ? body->data() : nullptr, body ? body->size() : 0);
  }
};

// Starts the query itself, so the path must not hold a "?" yet, and further parameters are added
// behind it with "&". The secret goes in without percent-encoding. The log test expects these
// parameters in exactly this order.
std::wstring WithSecret(const std::wstring& path, const std::wstring& secret) {
  return path + L"?client_session_id=00112233445566778899AABBCCDDEEFF&server_secret=" + secret +
         L"&relay_protocol=VPN&session_id=S1";
}

TEST(RelayTest, HandshakeAnswersTheConfiguredSessionInTheClientsFormat) {
  Relay relay(RelayConfiguration());
  // Stops the test when the relay has no port, since every later request would fail for that
  // reason alone. Its output then says why.
  ASSERT_GT(relay.Port(), 0) << relay.Output();
  std::string response;
  ASSERT_TRUE(relay.Request(
      WithSecret(L"/handshake", UTF8ToWString(kSecret)) + L"&known_server=10.0.0.1&known_server=10.0.0.2",
      response));
  // rfind with position 0 can match only at the very start, so this is a prefix check.
  EXPECT_EQ(response.rfind("Config: ", 0), 0u) << response;

  SessionInfo session;
  ASSERT_TRUE(session.ParseHandshakeResponse(response));
  EXPECT_EQ(session.GetHomepages(),
            (std::vector<std::wstring>{L"https://home.example/one", L"https://home.example/two"}));
  EXPECT_EQ(session.GetEncodedServerList(), std::vector<std::string>{"3132372E302E302E3120"});
  EXPECT_EQ(session.GetSSHPort(), 2222);
  EXPECT_EQ(session.GetSSHUsername(), "session-user");
  EXPECT_EQ(session.GetSSHPassword(), "session-password");
  EXPECT_EQ(session.GetSSHHostKey(), "AAAAhostkey");
  EXPECT_EQ(session.GetSSHSessionID(), "ABCDEF");
  EXPECT_EQ(session.GetL2TPIpsecPSK(), "psk-value");
  EXPECT_EQ(session.GetPageViewRegexes().size(), 1u);
  EXPECT_EQ(session.GetHttpsRequestRegexes().size(), 1u);
  EXPECT_EQ(session.GetPreemptiveReconnectLifetimeMilliseconds(), 60000);
  EXPECT_EQ(session.GetUpgradeVersion(), "7");

  // The count is asserted before the first record is read. One request must leave exactly one
  // record.
  const std::vector<Json::Value> records = relay.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["endpoint"], "handshake");
  // A query parameter is recorded as an array, so the two known_server values are both kept rather
  // than the last one winning.
  EXPECT_EQ(records[0]["query"]["known_server"].size(), 2u);
  EXPECT_FALSE(records[0]["query"].isMember("server_secret"));
}

TEST(RelayTest, EveryEndpointRefusesAWrongSecretWith403) {
  Relay relay(RelayConfiguration());
  ASSERT_GT(relay.Port(), 0) << relay.Output();
  const std::wstring secret = UTF8ToWString(kSecret);
  struct Case {
    const char* name;
    std::wstring path;
  };
  // The cut case takes the first 31 characters, which is a wrong secret only while the real one is
  // longer than that. Together with the case that is one character too long, it rules out a
  // comparison that is content with a common prefix.
  const Case cases[] = {
      {"handshake, wrong secret", WithSecret(L"/handshake", L"WRONG")},
      {"handshake, secret missing", L"/handshake?client_session_id=00"},
      {"handshake, secret cut short", WithSecret(L"/handshake", secret.substr(0, 31))},
      {"handshake, secret too long", WithSecret(L"/handshake", secret + L"0")},
      {"connected, wrong secret", WithSecret(L"/connected", L"WRONG")},
      {"status, wrong secret", WithSecret(L"/status", L"WRONG") + L"&connected=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop so that the count of 1 below stands for this round's request alone.
    const LogLines mark;
    std::string response = "untouched";
    // Only /status gets a body. It is valid JSON, so the refusal must come from the secret and not
    // from the 400 that a malformed body earns.
    const bool status = c.path.rfind(L"/status", 0) == 0;
    EXPECT_FALSE(relay.Request(c.path, response, status ? std::optional<std::string>("{}") : std::nullopt));
    EXPECT_EQ(mark.Count(L"Bad HTTP GET request status code: 403"), 1);
  }
  // A refused request must leave no record, whichever endpoint it named.
  EXPECT_TRUE(relay.Records().empty());
}

TEST(RelayTest, ConnectedAnswersATimestamp) {
  Relay relay(RelayConfiguration());
  ASSERT_GT(relay.Port(), 0) << relay.Output();
  std::string response;
  ASSERT_TRUE(
      relay.Request(WithSecret(L"/connected", UTF8ToWString(kSecret)) + L"&last_connected=None", response));
  Json::Value answer;
  ASSERT_TRUE(ParseJsonLenient(response, answer)) << response;
  const std::string timestamp = answer["connected_timestamp"].asString();
  // A UTC time with milliseconds such as 2000-01-01T00:00:00.000Z has 24 characters: 10 for the
  // date, the T, 12 for the time and the Z. Only the length and the last letter are checked, not
  // the time itself.
  EXPECT_EQ(timestamp.size(), 24u) << timestamp;
  EXPECT_EQ(timestamp.back(), 'Z') << timestamp;

  const std::vector<Json::Value> records = relay.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["endpoint"], "connected");
  EXPECT_EQ(records[0]["query"]["last_connected"][0], "None");
}

TEST(RelayTest, StatusRecordsItsJsonBody) {
  Relay relay(RelayConfiguration());
  ASSERT_GT(relay.Port(), 0) << relay.Output();
  const std::wstring path = WithSecret(L"/status", UTF8ToWString(kSecret)) + L"&connected=0";
  // The line break needs an ordinary literal, because a raw one would keep the backslash and the n
  // as two characters.
  const std::string body = R"({"bytes_transferred":1234,"https_requests":[{"count":2,"domain":"a.example"}],)"
                           R"("padding":"","page_views":[]})"
                           "\n";
  std::string response;
  ASSERT_TRUE(relay.Request(path, response, body));
  // Set after the accepted request, so only the malformed one that follows is counted.
  const LogLines mark;
  // The secret is right here, so the relay gets as far as the body and answers 400 instead of 403.
  // The single record expected below shows that this request was not recorded.
  EXPECT_FALSE(relay.Request(path, response, std::string("not json")));
  EXPECT_EQ(mark.Count(L"Bad HTTP GET request status code: 400"), 1);

  const std::vector<Json::Value> records = relay.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["endpoint"], "status");
  EXPECT_EQ(records[0]["query"]["connected"][0], "0");
  Json::Value sent;
  ASSERT_TRUE(ParseJsonLenient(body, sent));
  // Compares parsed values, so key order and the trailing line break make no difference.
  EXPECT_EQ(records[0]["body"], sent);
}

TEST(RelayTest, LogsEveryRequestWithTheSecretMasked) {
  Relay relay(RelayConfiguration());
  ASSERT_GT(relay.Port(), 0) << relay.Output();
  std::string response;
  ASSERT_TRUE(relay.Request(WithSecret(L"/handshake", UTF8ToWString(kSecret)), response));
  EXPECT_FALSE(relay.Request(WithSecret(L"/connected", L"WRONG-SECRET"), response));
  // The path is unknown but the secret is the real one, so it must be masked in the log of a 404
  // as well.
  EXPECT_FALSE(relay.Request(L"/elsewhere?server_secret=" + UTF8ToWString(kSecret), response));
  // The real secret, in forms the API does not take for it.
  const std::wstring secret = UTF8ToWString(kSecret);
  // Four spellings: a semicolon as separator, other capitals, brackets after the name, and the
  // bare value with no name at all.
  for (const std::wstring& query : {L"a=1;server_secret=" + secret, L"Server_Secret=" + secret,
                                    L"server_secret[]=" + secret + L"&relay_protocol=VPN", secret}) {
    EXPECT_FALSE(relay.Request(L"/handshake?" + query, response));
  }

  // Each line is written once its response has gone out.
  ASSERT_TRUE(tovtest::WaitFor(
      [&] {
        const std::string log = relay.RequestLog();
        // Seven lines for seven requests: the handshake, the wrong secret, the unknown path and
        // the four spellings. A request added above must raise this number, or the wait runs into
        // its limit.
        return std::count(log.begin(), log.end(), '\n') == 7;
      },
      std::chrono::seconds(10)))
      << relay.RequestLog();
  const std::string log = relay.RequestLog();
  // An accepted request has only its secret masked. The leading space and the closing line break
  // pin the whole entry, so nothing can follow the last value unnoticed.
  EXPECT_NE(log.find(" GET /handshake?client_session_id=00112233445566778899AABBCCDDEEFF"
                     "&server_secret=[masked]&relay_protocol=VPN&session_id=S1 200\n"),
            std::string::npos)
      << log;
  // After a 403 every value is masked, even session_id, because the secret may have been sent
  // under any name.
  EXPECT_NE(
      log.find(" GET /connected?client_session_id=[masked]&server_secret=[masked]&relay_protocol=[masked]"
               "&session_id=[masked] 403\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(" GET /handshake?server_secret[]=[masked]&relay_protocol=[masked] 403\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" GET /elsewhere?server_secret=[masked] 404\n"), std::string::npos) << log;
  // Searching the whole log also covers the spellings whose lines are not matched one by one
  // above.
  EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
  EXPECT_EQ(log.find("WRONG-SECRET"), std::string::npos) << log;
}

TEST(RelayTest, StopsCleanlyOnSigtermAndSigint) {
  // Each signal needs a relay of its own, since the first one is gone after its pass.
  for (const int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signalNumber));
    Relay relay(RelayConfiguration());
    ASSERT_GT(relay.Port(), 0) << relay.Output();
    std::string response;
    // An answered request shows that the relay is fully up, so the signal meets a serving process
    // and not one still starting.
    ASSERT_TRUE(relay.Request(WithSecret(L"/connected", UTF8ToWString(kSecret)), response));
    // Taken before the signal is sent. The time is only printed; the limit that can fail the test
    // is the wait of 20 seconds.
    const auto signalledAt = std::chrono::steady_clock::now();
    relay.Process().Kill(signalNumber);
    const std::optional<int> status = relay.Process().Wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "the relay did not stop";
    std::cout << "[figure] relay stop on " << strsignal(signalNumber) << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       signalledAt)
                     .count()
              << " ms\n";
    EXPECT_EQ(*status, 0) << relay.Output();
  }
}

TEST(RelayTest, RefusesAConfigurationItCannotServeSafely) {
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    std::string complaint;
  };
  // Each change breaks one setting of an otherwise working configuration, so the complaint can
  // only be about that one. 70000, for instance, lies above 65535, the highest port.
  const Case cases[] = {
      {"no secret", [](Json::Value& c) { c.removeMember("web_server_secret"); }, "\"web_server_secret\""},
      {"an empty secret", [](Json::Value& c) { c["web_server_secret"] = ""; }, "\"web_server_secret\""},
      {"a port out of range", [](Json::Value& c) { c["web_server_port"] = 70000; }, "\"web_server_port\""},
      {"a handshake that is no object", [](Json::Value& c) { c["handshake"] = "x"; }, "\"handshake\""},
      {"no certificate", [](Json::Value& c) { c.removeMember("certificate_file"); }, "\"certificate_file\""},
      {"a certificate that is not one", [](Json::Value& c) { c["certificate_file"] = "relay.json"; },
       "cannot use the certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::RelayOptions options = RelayConfiguration();
    // Has to be set before the Relay is built, because building it starts the process.
    options.adjust = c.change;
    Relay relay(options);
    // No port is asserted here: the relay is expected to end by itself, without a signal.
    const std::optional<int> status = relay.Process().Wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(relay.Output().find(c.complaint), std::string::npos) << relay.Output();
  }
}

// Whoever started it learns at once which port is taken: the relay ends with the
// address, the port and the reason instead of serving half of the network.
TEST(RelayTest, APortThatIsTakenIsNamedWithItsReason) {
  // Holds the port for the whole test, so it must outlive every relay below.
  tovtest::TakenPort taken;
  struct Case {
    const char* name;
    std::function<void(tovtest::RelayOptions&)> take;
    std::string complaint;
  };
  const std::string port = std::to_string(taken.Port());
  const Case cases[] = {
      {"the web port", [&](tovtest::RelayOptions& o) { o.webPort = taken.Port(); },
       "cannot listen for the web API on 127.0.0.1:" + port + ": Address already in use"},
      {"the SSH port", [&](tovtest::RelayOptions& o) { o.sshPort = taken.Port(); },
       "cannot listen for SSH on 127.0.0.1:" + port + ": Address already in use"},
      {"the obfuscated SSH port",
       [&](tovtest::RelayOptions& o) {
         o.obfuscatedKeyword = "a-keyword";
         o.obfuscatedPort = taken.Port();
       },
       "cannot listen for obfuscated SSH on 127.0.0.1:" + port + ": Address already in use"},
      {"the meek port",
       [&](tovtest::RelayOptions& o) {
         // This inner function runs only when the relay is built, after the outer one has
         // returned. It can still use taken, which belongs to the test itself.
         o.adjust = [&](Json::Value& c) { c["meek"]["port"] = taken.Port(); };
       },
       "cannot listen for meek on 127.0.0.1:" + port + ": Address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::RelayOptions options = RelayConfiguration();
    // Runs before the relay is built, and on this round's own options, so exactly one port is
    // taken per case.
    c.take(options);
    Relay relay(options);
    const std::optional<int> status = relay.Process().Wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(relay.Output().find(c.complaint), std::string::npos) << relay.Output();
  }
}

}  // namespace
}  // namespace relaytest
