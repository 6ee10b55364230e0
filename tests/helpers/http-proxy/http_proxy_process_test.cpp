// The local HTTP proxy program as a process: what it relays, what it refuses,
// the records it writes, its command line and its end when its client has gone.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/http_proxy_protocol.h"
#include "tests/helpers/proxy-engine/proxy_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/ports.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_for.h"

namespace helpertest {
namespace {

using namespace std::chrono_literals;
namespace protocol = httpproxyprotocol;

// `more` replaces the default argument and is not added to it: a caller that passes its own
// options and wants statistics has to name them. The port always comes first, so passing
// {"proxyPort=1"} gives the option twice.
std::vector<std::string> CommandLine(int port, std::vector<std::string> more = {"tovraneStats=true"}) {
  std::vector<std::string> arguments = {TOV_HTTP_PROXY_PROGRAM, "proxyPort=" + std::to_string(port)};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// The program on a free port, with the statistics and debug records on.
class ProxyRun {
 public:
  // Members are initialised in the order of their declaration, so port_ has to stay declared
  // before child_, whose command line uses it.
  ProxyRun()
      : port_(tovtest::FreePort()),
        child_(CommandLine(port_, {"tovraneStats=true", "disableLocalInterface=true", "logLevel=1"})) {
    // A constructor cannot use ASSERT macros, so the outcome is kept and each test has to check
    // Started() before it connects.
    started_ = tovtest::WaitUntilListening(port_, 20s);
  }
  int Port() const { return port_; }
  bool Started() const { return started_; }
  tovtest::ChildProcess& Child() { return child_; }
  // Stops it with the break the client sends and gives all it wrote.
  std::string StopAndReadAll() {
    // The program is ending after this, so it has to be the last use of the proxy in a test.
    child_.Kill(SIGINT);
    return child_.ReadAll(20s);
  }

 private:
  int port_;
  tovtest::ChildProcess child_;
  bool started_ = false;
};

// Texts are kept in the order they were written; byte counts are added up over all their records.
struct Records {
  std::vector<std::string> pageViews;
  std::vector<std::string> httpsRequests;
  unsigned long long bytes = 0;
  std::vector<std::string> debug;
};

// A plain reading of the record format, independent of the client's parser.
Records ParseRecords(const std::string& output) {
  Records records;
  // The marker group takes in the ":>>", as the protocol's constants do. A value runs up to the
  // first "<", which must begin the closing "<<": "TOVRANE-X:>>12<<" gives 12, while a value with
  // a single "<" inside does not match at all.
  const std::regex record("(TOVRANE-[A-Z-]+:>>)([^<]*)<<");
  for (std::sregex_iterator it(output.begin(), output.end(), record), end; it != end; ++it) {
    const std::string marker = (*it)[1];
    const std::string value = (*it)[2];
    if (marker == protocol::kPageViewHttpMarker) records.pageViews.push_back(value);
    if (marker == protocol::kPageViewHttpsMarker) records.httpsRequests.push_back(value);
    // stoull throws when the value does not start with a number, so a malformed count fails the
    // test instead of counting as zero.
    if (marker == protocol::kBytesTransferredMarker) records.bytes += std::stoull(value);
    if (marker == protocol::kDebugMarker) records.debug.push_back(value);
  }
  return records;
}

TEST(HttpProxyProcessTest, RelaysHttpAndConnectAndRecordsEachWithTheBytes) {
  Origin origin;
  ProxyRun proxy;
  ASSERT_TRUE(proxy.Started());
  const FetchOutcome small = FetchThroughProxy(ProxyKind::HttpForward, proxy.Port(), origin.Url("/small"));
  const FetchOutcome big = FetchThroughProxy(ProxyKind::HttpConnect, proxy.Port(), origin.Url("/big"));
  const FetchOutcome echo =
      FetchThroughProxy(ProxyKind::HttpForward, proxy.Port(), origin.Url("/echo"), std::string("posted"));
  EXPECT_EQ(small.status, 200) << small.error;
  EXPECT_EQ(small.body, "small body");
  EXPECT_EQ(big.status, 200) << big.error;
  EXPECT_EQ(big.body, Origin::BigBody());
  EXPECT_EQ(echo.body, "posted");
  // The last bytes are written within 100 ms; the break writes what is left.
  const Records records = ParseRecords(proxy.StopAndReadAll());
  // Plain HTTP requests are recorded with their full URL and in order. The big body went through
  // CONNECT, where the proxy is told no more than host and port, so it shows up in the next check
  // instead.
  EXPECT_EQ(records.pageViews, (std::vector<std::string>{origin.Url("/small"), origin.Url("/echo")}));
  EXPECT_EQ(records.httpsRequests, std::vector<std::string>{"127.0.0.1:" + std::to_string(origin.Port())});
  // The big body alone reaches kBigSize; the heads and the two small bodies must add something,
  // but less than 4096 bytes. Counting the big body twice would break the upper bound.
  EXPECT_GT(records.bytes, Origin::kBigSize);
  EXPECT_LT(records.bytes, Origin::kBigSize + 4096);
  ASSERT_FALSE(records.debug.empty());
  EXPECT_EQ(records.debug.front(), "listening on 127.0.0.1:" + std::to_string(proxy.Port()));
}

TEST(HttpProxyProcessTest, MalformedRequestsAreRefusedWithAnErrorAndNothingIsForwarded) {
  // This origin would answer and keep what it gets, so a request that the proxy let through would
  // show in Received().
  ScriptedOrigin origin(ScriptedOrigin::Script::AnswerOk);
  const std::string target = "http://127.0.0.1:" + std::to_string(origin.Port());
  const std::string authority = "127.0.0.1:" + std::to_string(origin.Port());
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  // A request with both Content-Length and chunked coding has two answers to where its body ends,
  // so it is refused outright. An unknown coding gets 501, the others 400. The literal "\x01" is
  // split from "b" because a hex escape takes in all hex digits that follow: "\x01b" would be the
  // single byte 0x1b.
  const std::vector<Case> cases = {
      {"origin form", "GET /small HTTP/1.1\r\nHost: " + authority + "\r\n\r\n", "400"},
      {"other scheme", "GET ftp://" + authority + "/ HTTP/1.1\r\n\r\n", "400"},
      {"CONNECT without a port", "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", "400"},
      {"two framings",
       "POST " + target + "/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
      {"unknown coding", "POST " + target + "/ HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501"},
      {"control byte in the target", "GET " + target + "/a\x01" + "b HTTP/1.1\r\n\r\n", "400"},
      {"no version", "GET " + target + "/\r\n\r\n", "400"},
      {"not HTTP at all", "\x16\x03\x01\x02 hello\r\n\r\n", "400"},
  };
  ProxyRun proxy;
  ASSERT_TRUE(proxy.Started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, because ReadToEnd relies on the proxy closing it after the
    // error.
    RawClient client(proxy.Port());
    ASSERT_TRUE(client.Send(c.request));
    const std::optional<std::string> answer = client.ReadToEnd();
    ASSERT_TRUE(answer);
    // Twelve characters are the version, a space and the three digits of the status: "HTTP/1.1
    // 400".
    EXPECT_EQ(answer->substr(0, 12), "HTTP/1.1 " + c.status);
  }
  const Records records = ParseRecords(proxy.StopAndReadAll());
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(origin.Received().empty()) << origin.Received().front();
  EXPECT_TRUE(records.pageViews.empty() && records.httpsRequests.empty());
  EXPECT_EQ(records.bytes, 0u);
}

TEST(HttpProxyProcessTest, AClientGoneInTheMiddleOfItsBodyEndsOnlyItsExchange) {
  ScriptedOrigin origin(ScriptedOrigin::Script::AnswerOk);
  Origin other;
  ProxyRun proxy;
  ASSERT_TRUE(proxy.Started());
  {
    RawClient client(proxy.Port());
    ASSERT_TRUE(client.Send("POST http://127.0.0.1:" + std::to_string(origin.Port()) +
                            "/upload HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" +
                            std::string(100000, 'x')));
    // The origin answers once it has the head: the exchange is under way.
    ASSERT_EQ(client.Read(12), "HTTP/1.1 200");
    // With the 100000 bytes above this makes 300000 of the 1000000 announced. The client then goes
    // out of scope, which ends its connection in the middle of the body.
    ASSERT_TRUE(client.Send(std::string(200000, 'x')));
  }
  tovtest::Progress("waiting for the origin's connection to end");
  EXPECT_TRUE(tovtest::WaitFor([&] { return !origin.Received().empty(); }, 20s));
  // What reached the origin is that one request's head and part of its body.
  const std::vector<std::string> received = origin.Received();
  ASSERT_EQ(received.size(), 1u);
  // rfind with position 0 tests for a prefix. The absolute URL the client sent has become a path
  // on the way to the origin.
  EXPECT_EQ(received[0].rfind("POST /upload HTTP/1.1\r\n", 0), 0u);
  // An upper bound only, since the proxy may drop what it had not yet passed on: 300000 bytes of
  // body and up to 1024 for the head.
  EXPECT_LE(received[0].size(), 300000u + 1024u);

  // Uses the other origin and a new connection, to show that the proxy still serves after the
  // broken exchange.
  const FetchOutcome next = FetchThroughProxy(ProxyKind::HttpForward, proxy.Port(), other.Url("/small"));
  EXPECT_EQ(next.body, "small body") << next.error;
  EXPECT_FALSE(proxy.Child().Wait(0ms)) << "the program lives on";
}

TEST(HttpProxyProcessTest, ValuesCannotForgeOrCutRecords) {
  Origin origin;
  ProxyRun proxy;
  ASSERT_TRUE(proxy.Started());
  // The path holds a closing "<<" followed by a complete byte record. Written as it stands, it
  // would be read back as a page view ending in "/a" and 999999999 bytes transferred. The proxy
  // must write each "<" as %3C; the ">>" and the "%00" may stay.
  const std::string forged = origin.Url("/a<<TOVRANE-BYTES-TRANSFERRED:>>999999999<<%00");
  RawClient client(proxy.Port());
  ASSERT_TRUE(client.Send("GET " + forged + " HTTP/1.1\r\n\r\n"));
  // Waiting for the end of the answer makes sure the request was handled before the program is
  // stopped.
  EXPECT_TRUE(client.ReadToEnd());
  const Records records = ParseRecords(proxy.StopAndReadAll());
  EXPECT_EQ(records.pageViews,
            std::vector<std::string>{origin.Url("/a%3C%3CTOVRANE-BYTES-TRANSFERRED:>>999999999%3C%3C%00")});
  EXPECT_LT(records.bytes, 999999999u);
}

TEST(HttpProxyProcessTest, TheCommandLineIsCheckedAndTheStatisticsAreOptional) {
  // Used again for the quiet run below, which works because the refused runs exit without holding
  // the port.
  const int port = tovtest::FreePort();
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
  };
  // In turn: no port at all, an address beyond loopback, the port given twice, a switch that is
  // neither true nor false, a parent proxy option, and a port above 65535.
  const std::vector<Case> refused = {
      {{TOV_HTTP_PROXY_PROGRAM}, protocol::kExitBadOptions},
      {CommandLine(port, {"proxyAddress=0.0.0.0"}), protocol::kExitBadOptions},
      {CommandLine(port, {"proxyPort=1"}), protocol::kExitBadOptions},
      {CommandLine(port, {"tovraneStats=yes"}), protocol::kExitBadOptions},
      {CommandLine(port, {"socksParentProxy=10.0.0.1:1080"}), protocol::kExitBadOptions},
      {{TOV_HTTP_PROXY_PROGRAM, "proxyPort=70000"}, protocol::kExitBadOptions},
  };
  for (const Case& c : refused) {
    int exitCode = -1;
    const std::string output = tovtest::RunToCompletion(c.arguments, &exitCode);
    EXPECT_EQ(exitCode, c.exitCode) << output;
  }

  Origin origin;
  ProxyRun taken;
  ASSERT_TRUE(taken.Started());
  int exitCode = -1;
  // The options are valid here but the port is in use, which must give an exit code of its own,
  // different from that for bad options.
  const std::string output = tovtest::RunToCompletion(CommandLine(taken.Port()), &exitCode);
  EXPECT_EQ(exitCode, protocol::kExitCannotListen) << output;

  tovtest::ChildProcess quiet(CommandLine(port, {"proxyAddress=127.0.0.1", "tovraneStats=false"}));
  ASSERT_TRUE(tovtest::WaitUntilListening(port, 20s));
  EXPECT_EQ(FetchThroughProxy(ProxyKind::HttpForward, port, origin.Url("/small")).body, "small body");
  quiet.Kill(SIGINT);
  // Even after serving a request the program must have written nothing, with statistics off and no
  // log level given.
  EXPECT_EQ(quiet.ReadAll(20s), "");
  EXPECT_EQ(quiet.Wait(), protocol::kExitStopped);
}

TEST(HttpProxyProcessTest, TheProgramEndsAndFreesItsPortWhenItsClientIsGone) {
  // Orphans come to this process, as they would to init: it can then reap them.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* name;
    std::vector<std::string> standInOptions;
    bool killStandIn;
  };
  const Case cases[] = {
      {"the client is killed", {}, true},
      {"the parent is killed while its output is still read", {"--share-output"}, true},
      {"the output is closed while the parent lives", {"--stop-reading-after", "TOVRANE-DEBUG"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = tovtest::FreePort();
    std::vector<std::string> arguments = {TOV_CLIENT_STAND_IN};
    arguments.insert(arguments.end(), c.standInOptions.begin(), c.standInOptions.end());
    const std::vector<std::string> program = CommandLine(port, {"tovraneStats=true", "logLevel=1"});
    arguments.insert(arguments.end(), program.begin(), program.end());
    tovtest::ChildProcess standIn(arguments);
    std::optional<std::string> line = standIn.ReadLine(20s);
    ASSERT_TRUE(line && line->rfind("pid ", 0) == 0);
    // The first line reads "pid " and a number, such as "pid 4321"; skipping four characters
    // leaves the process to watch.
    const pid_t pid = static_cast<pid_t>(std::stoi(line->substr(4)));
    if (c.killStandIn) {
      ASSERT_TRUE(tovtest::WaitUntilListening(port, 20s));
      standIn.Process().Terminate();
      ASSERT_TRUE(standIn.Process().WaitForExit(10s));
    }
    tovtest::Progress(std::string("waiting for the end of the program: ") + c.name);
    const bool ended = tovtest::WaitFor([&] { return tovtest::HasEnded(pid); }, 10s);
    // Keeps a program that failed to end from outliving the test. The result was taken before, so
    // the check below still fails.
    if (!ended) kill(pid, SIGKILL);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(IsListening(port));
  }
}

}  // namespace
}  // namespace helpertest
