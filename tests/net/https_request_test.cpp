// HTTPSRequest against real HTTPS servers on loopback: responses, verbs and
// headers, pinning, stops and time-outs.

#include "net/https_request.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <json/json.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "tests/support/log_lines.h"
#include "tests/net/test_certificate.h"
#include "tests/net/test_https_server.h"
#include "tests/support/ports.h"
#include "tests/support/wait_for.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace nettest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tovtest::LogLines;

// Preset into the caller's response string before a request, so that a failed request which still
// wrote to the string would show.
constexpr const char* kUntouched = "untouched";

// Matches the start of a line, for messages whose tail is left open, such as the code after "HTTP
// secure failure (". Searching backwards from position 0 can only match there, so the rest of a
// line is not scanned.
bool HasLineStartingWith(const LogLines& mark, const std::wstring& start) {
  for (const std::wstring& line : mark.Lines()) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

// GoogleTest builds a new fixture for each test, so limits and time-outs that one test sets in the
// environment do not reach the next.
class HttpsRequestTest : public ::testing::Test {
 protected:
  // A GET (or the given request) to the server with the certificate pinned.
  bool Fetch(const TestHttpsServer& server, const std::string& pin, const std::wstring& path,
             std::string& response, const std::optional<std::wstring>& verb = std::nullopt,
             const std::optional<std::string>& body = std::nullopt,
             const std::optional<std::wstring>& headers = std::nullopt) {
    // Made anew for each call from the environment as it stands, so a test can change a limit
    // between two fetches.
    HTTPSRequest request(environment);
    // A missing body goes in as a null pointer, an empty one as a valid pointer with size 0. The
    // verb test relies on that difference: GET for the first, POST for the second.
    return request.MakeRequest(L"127.0.0.1", server.Port(), pin, path, response, Stop(), true, false, headers,
                               body ? body->data() : nullptr, body ? body->size() : 0, verb);
  }
  // No test raises the fixture's signal, so a request given this condition runs to its own end.
  // The stop tests use signals of their own.
  StopCondition Stop() { return {&stopSignal, StopReason::All}; }

  TestCertificate certificate = TestCertificate::Make("127.0.0.1");
  HTTPSRequestEnvironment environment;
  StopSignal stopSignal;
};

// A failure must leave the caller's string as it was, while success replaces it, even with an
// empty body: "/empty" turns "untouched" into "".
TEST_F(HttpsRequestTest, OnlyStatus200ReadToItsEndSucceeds) {
  struct Case {
    const char* name;
    std::wstring path;
    std::optional<std::wstring> verb;
    std::optional<std::string> body;
    bool succeeds;
    std::string response;
    // Left empty where no log line is checked.
    std::wstring line;
  };
  const Case cases[] = {
      {"200 with an empty body", L"/empty", std::nullopt, std::nullopt, true, "", L""},
      {"200 read in small pieces", L"/trickle", std::nullopt, std::nullopt, true, "xxxxxxxxxx", L""},
      {"404 to a GET", L"/missing", std::nullopt, std::nullopt, false, kUntouched,
       L"Bad HTTP GET request status code: 404"},
      {"404 to a PUT", L"/missing", L"PUT", "body", false, kUntouched,
       L"Bad HTTP GET request status code: 404"},
      {"404 to a POST", L"/missing", std::nullopt, "body", false, kUntouched,
       L"Bad HTTP GET request status code: 404"},
  };
  TestHttpsServer server(certificate);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::Progress(c.name);
    // Made before the request and anew for each case: the 404 cases share one text and each
    // expects a count of 1, so lines of earlier cases must not be counted.
    const LogLines mark;
    std::string response = kUntouched;
    EXPECT_EQ(Fetch(server, certificate.Base64(), c.path, response, c.verb, c.body), c.succeeds);
    EXPECT_EQ(response, c.response);
    if (!c.line.empty()) {
      EXPECT_EQ(mark.Count(c.line), 1);
    }
  }
}

// The server's "/echo" route describes in JSON what it received, and the test compares that with
// what it passed in.
TEST_F(HttpsRequestTest, SendsTheVerbBodyAndHeadersAsGiven) {
  struct Case {
    const char* name;
    std::optional<std::wstring> verb;
    std::optional<std::string> body;
    std::optional<std::wstring> headers;
    std::string method;
    // The echo also looks for Accept and Expect. As neither is listed in a case, a client that
    // added one by itself would fail the comparison.
    Json::Value sentHeaders;  // besides the user agent
  };
  Json::Value none(Json::objectValue);
  Json::Value json(Json::objectValue);
  json["Content-Type"] = "application/json";
  json["X-Extra"] = "1";
  // The echo is these 2,097,152 bytes plus a little JSON around them, so a limit of exactly the
  // body's size would refuse it. Twice the size leaves room, as the letter b needs no escaping.
  const std::string bigBody(2 * 1024 * 1024, 'b');
  // The echo carries the body back.
  environment.maxResponseBytes = 2 * bigBody.size();
  // Without a verb, the presence of a body decides between GET and POST, not its length. A given
  // verb is sent as it is, with or without a body.
  const Case cases[] = {
      {"no body: GET", std::nullopt, std::nullopt, std::nullopt, "GET", none},
      {"a body: POST", std::nullopt, std::string("a=1&b=2"), std::nullopt, "POST", none},
      {"an empty body: POST", std::nullopt, std::string(), std::nullopt, "POST", none},
      {"a large body: POST in one go", std::nullopt, bigBody, std::nullopt, "POST", none},
      {"the given verb with a body", L"PUT", std::string("data"), std::nullopt, "PUT", none},
      {"the given verb without a body", L"DELETE", std::nullopt, std::nullopt, "DELETE", none},
      {"header lines as given", std::nullopt, std::string("{}"),
       L"Content-Type: application/json\r\nX-Extra: 1", "POST", json},
  };
  TestHttpsServer server(certificate);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::Progress(c.name);
    std::string response;
    ASSERT_TRUE(Fetch(server, certificate.Base64(), L"/echo", response, c.verb, c.body, c.headers));
    Json::Value echo;
    ASSERT_TRUE(ParseJsonLenient(response, echo));
    EXPECT_EQ(echo["method"].asString(), c.method);
    // No body and an empty body both echo as an empty string; the method check above is what tells
    // them apart.
    EXPECT_EQ(echo["body"].asString(), c.body.value_or(""));
    Json::Value expectedHeaders = c.sentHeaders;
    expectedHeaders["User-Agent"] = "Mozilla/4.0 (compatible; MSIE 5.22)";
    // Compares the whole object, so an extra header among those the echo reports fails as surely
    // as a missing one.
    EXPECT_EQ(echo["headers"], expectedHeaders);
  }
}

// The pin is compared with the full DER bytes of the served certificate. Dates and names do not
// count once it matches, and a mismatch must end the connection before the server sees a request.
TEST_F(HttpsRequestTest, PinIsTheOnlyIdentityCheckAndFailsBeforeAnyRequestByte) {
  const TestCertificate other = TestCertificate::Make("127.0.0.1");
  // Valid from 48 to 24 hours ago, so it had run out a day before the test.
  const TestCertificate expired =
      TestCertificate::Make("127.0.0.1", std::chrono::hours(-48), std::chrono::hours(-24));
  const TestCertificate otherName = TestCertificate::Make("example.invalid");
  // Flips a single bit in the middle and keeps the length, so a comparison of sizes or of the
  // first bytes alone would miss it.
  std::string oneByteDifferent = certificate.Der();
  oneByteDifferent[oneByteDifferent.size() / 2] ^= 0x01;
  const std::string der = certificate.Der();

  struct Case {
    const char* name;
    // Refers to the certificates declared above, which outlive the table; the type holds unique
    // pointers and cannot be copied.
    const TestCertificate& served;
    std::string pin;
    bool succeeds;
    std::wstring line;
    int maxTlsVersion = 0;
  };
  // The pins one byte short and one byte longer catch a comparison that stops at the shorter
  // length. With no pin the system's store decides, and it does not know this self-signed
  // certificate. The TLS 1.1 case has the right pin and must still fail, on the protocol version.
  const Case cases[] = {
      {"the exact certificate", certificate, certificate.Base64(), true, L""},
      {"one byte different", certificate, Base64Encode(oneByteDifferent), false,
       L"ValidateServerCert failed"},
      {"one byte short", certificate, Base64Encode(der.substr(0, der.size() - 1)), false,
       L"ValidateServerCert failed"},
      {"one byte longer", certificate, Base64Encode(der + '\0'), false, L"ValidateServerCert failed"},
      {"another certificate", certificate, other.Base64(), false, L"ValidateServerCert failed"},
      {"expired but pinned", expired, expired.Base64(), true, L""},
      {"another name but pinned", otherName, otherName.Base64(), true, L""},
      {"a pin that is not base64", certificate, "%%not base64%%", false,
       L"HTTPSRequest::ValidateServerCert:622 - CryptStringToBinaryA failed (13)"},
      {"no pin: the system's CA store", certificate, "", false, L"HTTP secure failure ("},
      {"a server offering only TLS 1.1", certificate, certificate.Base64(), false, L"", TLS1_1_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::Progress(c.name);
    // Certificate and TLS limit are fixed when a server is built, so each case needs its own. Its
    // list of requests also starts empty, which the count below relies on.
    TestHttpsServer server(c.served, c.maxTlsVersion);
    const LogLines mark;
    std::string response = kUntouched;
    EXPECT_EQ(Fetch(server, c.pin, L"/empty", response), c.succeeds);
    // The server records a request once its head has arrived, so 0 shows that the client gave up
    // before sending one.
    EXPECT_EQ(server.Requests().size(), c.succeeds ? 1u : 0u);
    if (!c.line.empty()) {
      EXPECT_TRUE(HasLineStartingWith(mark, c.line));
    }
  }
}

// A reason that is raised before the call and lies within the mask makes MakeRequest throw. One
// raised while the request waits makes it return false, as the next test checks.
TEST_F(HttpsRequestTest, ReasonAlreadySignalledThrowsItsStopException) {
  struct Case {
    const char* name;
    unsigned signalled;
    unsigned mask;
    unsigned thrownReason;  // 0: the request is made
  };
  const Case cases[] = {
      {"user disconnect", StopReason::UserDisconnect, StopReason::All, StopReason::UserDisconnect},
      {"exit", StopReason::Exit, StopReason::All, StopReason::Exit},
      {"a reason outside the mask", StopReason::Exit, StopReason::UserDisconnect, 0},
  };
  TestHttpsServer server(certificate);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::Progress(c.name);
    StopSignal signal;
    signal.AddReasons(c.signalled);
    HTTPSRequest request(environment);
    std::string response;
    // Stays 0 when nothing is thrown, the value the table uses for a request that goes ahead.
    unsigned thrown = 0;
    try {
      // Checks the result only in the case outside the mask; in the other two the call throws
      // before there is a result.
      EXPECT_TRUE(request.MakeRequest(L"127.0.0.1", server.Port(), certificate.Base64(), L"/empty", response,
                                      {&signal, c.mask}));
    } catch (const StopSignal::StopException& stop) {
      thrown = stop.Reason();
    }
    EXPECT_EQ(thrown, c.thrownReason);
  }
  // The three cases share one server, so a total of 1 means that the two stopped requests never
  // reached it.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(HttpsRequestTest, StopWhileWaitingReturnsFalseSoonAfterTheSignal) {
  TestHttpsServer server(certificate);
  tovtest::BlackHoleListener blackHole;
  struct Case {
    const char* name;
    int port;
    // Tells when the request has got to the phase under test. The server can report that its slow
    // body has begun; the silent listener reports nothing, so its case is ready at once and relies
    // on the pause before the signal.
    std::function<bool()> readyToStop;
  };
  const Case cases[] = {
      {"during a slow body", server.Port(), [&] { return server.SlowBodyStarted(); }},
      {"during the TLS handshake", blackHole.Port(), [] { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::Progress(c.name);
    StopSignal signal;
    Clock::time_point signalledAt{};
    // MakeRequest blocks this thread, so the signal has to come from another one that is started
    // first.
    std::thread stopper([&] {
      ASSERT_TRUE(tovtest::WaitFor(c.readyToStop, std::chrono::seconds(20)));
      // Gives the client time to settle into its wait, so that the signal interrupts the wait and
      // not the steps before it.
      std::this_thread::sleep_for(milliseconds(150));
      signalledAt = Clock::now();
      signal.AddReasons(StopReason::UserDisconnect);
    });
    HTTPSRequest request(environment);
    std::string response = kUntouched;
    const bool result = request.MakeRequest(L"127.0.0.1", c.port, certificate.Base64(),
                                            c.port == server.Port() ? L"/slow" : L"/empty", response,
                                            {&signal, StopReason::All});
    // Taken before the join, so that the time spent waiting for the other thread is not measured.
    // The stopper's time stamp is read only after the join, which makes that read free of a race.
    const Clock::time_point returnedAt = Clock::now();
    stopper.join();
    EXPECT_FALSE(result);
    // The slow route had already sent "first chunk", so a partly received body must not be handed
    // over.
    EXPECT_EQ(response, kUntouched);
    const auto stopToReturn = std::chrono::duration_cast<milliseconds>(returnedAt - signalledAt).count();
    std::cout << "[figure] stop " << c.name << ": signal to return " << stopToReturn << " ms\n";
    EXPECT_LT(stopToReturn, 1000);
  }
}

// The send and receive limit applies to silence, not to the whole transfer: "/trickle" takes ten
// gaps of 200 ms, about 2 s in all, and must succeed under a limit of 1 s.
TEST_F(HttpsRequestTest, TimeOutsEndStalledRequestsButNotSlowOnes) {
  environment.connectTimeout = milliseconds(1000);
  environment.sendReceiveTimeout = milliseconds(1000);
  TestHttpsServer server(certificate);
  tovtest::BlackHoleListener blackHole;
  struct Case {
    const char* name;
    int port;
    std::wstring path;
    bool succeeds;
    std::wstring line;
  };
  // The log must tell the two stalls apart: the first number is 5 in the handshake and 3 in the
  // body, the second is 28 in both.
  const Case cases[] = {
      {"a server that never answers the handshake", blackHole.Port(), L"/empty", false,
       L"HTTP request error (5, 28)"},
      {"a body that stalls", server.Port(), L"/slow", false, L"HTTP request error (3, 28)"},
      {"a body that keeps coming, slowly", server.Port(), L"/trickle", true, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::Progress(c.name);
    const LogLines mark;
    HTTPSRequest request(environment);
    std::string response;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(request.MakeRequest(L"127.0.0.1", c.port, certificate.Base64(), c.path, response, Stop()),
              c.succeeds);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    std::cout << "[figure] " << c.name << ": " << took.count() << " ms\n";
    // Far above the limits of 1 s, so it catches a request that hangs without failing on a busy
    // machine.
    EXPECT_LT(took, std::chrono::seconds(10));
    if (!c.line.empty()) {
      EXPECT_EQ(mark.Count(c.line), 1);
    }
  }
}

// The limit is inclusive: 262,144 bytes pass and 262,145 are refused, whether the size is
// announced or only found out while chunks come in.
TEST_F(HttpsRequestTest, BodiesLargerThanTheCallerCanUseEndTheTransferAsAFailure) {
  constexpr size_t kLimit = 256 * 1024;
  const std::string atLimit(kLimit, 'a');
  const std::string overLimit(kLimit + 1, 'o');
  TestHttpsServer server(certificate, {.answers = {{"/at-limit", atLimit}, {"/over-limit", overLimit}}});
  struct Case {
    const char* name;
    std::wstring path;
    size_t limit;
    const std::string* body;  // none: refused
  };
  // The announced flood sends no body byte, so only its stated length can cause the refusal. The
  // last case also requires the default limit to be below the 64 MiB of a flood.
  const Case cases[] = {
      {"exactly the limit, with its length", L"/at-limit", kLimit, &atLimit},
      {"exactly the limit, in chunks", L"/chunked/at-limit", kLimit, &atLimit},
      {"a byte over, with its length", L"/over-limit", kLimit, nullptr},
      {"a byte over, in chunks", L"/chunked/over-limit", kLimit, nullptr},
      {"a flood, in chunks", L"/flood", kLimit, nullptr},
      {"a flood announced by its length, before its body", L"/announced-flood", kLimit, nullptr},
      {"a flood, with the default limit", L"/flood", kDefaultMaxResponseBytes, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::Progress(c.name);
    environment.maxResponseBytes = c.limit;
    // The server's counter adds up over all its floods, and two cases use that route, so each one
    // measures a difference.
    const size_t floodSentBefore = server.FloodBytesSent();
    const LogLines mark;
    std::string response = kUntouched;
    EXPECT_EQ(Fetch(server, certificate.Base64(), c.path, response), c.body != nullptr);
    const std::string expected = c.body ? *c.body : kUntouched;
    // A plain true or false check with the size as its message keeps a failure from printing
    // bodies of 256 KiB.
    EXPECT_TRUE(response == expected) << "a response of " << response.size() << " bytes";
    EXPECT_EQ(mark.Count(L"HTTP response larger than " + std::to_wstring(c.limit) + L" bytes refused"),
              c.body ? 0 : 1);
    if (c.path == L"/flood") {
      // The server cannot hand over the rest: the client has closed the connection.
      const size_t sent = server.FloodBytesSent() - floodSentBefore;
      std::cout << "[figure] " << c.name << ": the server sent " << sent << " bytes\n";
      // The counter covers what was written to the connection, which buffers let run ahead of what
      // the client read. Hence the check is only that the full 64 MiB did not go out.
      EXPECT_LT(sent, TestHttpsServer::kFloodBytes);
    }
  }
}

// The query must reach the server whole and yet appear in no log line, as it can carry a secret.
TEST_F(HttpsRequestTest, LogsThePathWithoutItsQuery) {
  TestHttpsServer server(certificate);
  const LogLines mark;
  std::string response;
  ASSERT_TRUE(Fetch(server, certificate.Base64(), L"/empty?server_secret=S3CR3T&x=1", response));
  EXPECT_EQ(server.Requests().at(0).target, "/empty?server_secret=S3CR3T&x=1");
  EXPECT_EQ(mark.Count(L"DEBUG: HTTPSRequest::MakeRequestWithURLProxyOption: /empty; "
                       L"proxy: {use: 1, set: 0}"),
            1);
  EXPECT_EQ(mark.Count(L"DEBUG: HTTPSRequest::MakeRequest:313 - MakeRequestWithURLProxyOption "
                       L"succeeded : 0"),
            1);
  // Goes through every captured line, not just the two expected above, so a new message that
  // printed the full address would fail here.
  for (const std::wstring& line : mark.Lines()) {
    EXPECT_EQ(line.find(L"S3CR3T"), std::wstring::npos) << WStringToUTF8(line);
  }
}

}  // namespace
}  // namespace nettest
