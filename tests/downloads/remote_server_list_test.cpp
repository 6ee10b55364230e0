// The remote server list against the real relay serving its storage on loopback:
// fetched by a connection manager whose connections keep failing, with the clock
// of the fetch timing in the test's hands.

#include "downloads/remote_server_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/build_values.h"
#include "core/connection_manager.h"
#include "crypto/signed_data.h"
#include "net/https_request.h"
#include "platform/sync.h"
#include "servers/server_list.h"
#include "tests/downloads/downloads_support.h"
#include "tests/servers/server_list_support.h"
#include "tests/support/log_lines.h"
#include "tests/support/relay_process.h"
#include "tests/support/wait_for.h"
#include "tools/package_signing.h"
#include "encoding/json_text.h"

using tovtest::LogLines;

namespace coretest {
namespace {

using namespace std::chrono_literals;
using serverstest::Addresses;
using serverstest::Entry;
using serverstest::Line;

constexpr auto kDeadline = 60s;
// Seconds on the test clock. It stands still unless a test moves it, so fetch times can be
// compared exactly.
constexpr long long kStart = 1700000000;
// Logged only when servers were new to the lists, so counting it tells a first hand-over from a
// repeated one.
const std::wstring kDiscoveredBoth = L"Discovered new Tovrane servers: 2 for Tovrane Tunnel; 2 for VPN";

const ServerEntry kKnown = Entry("10.0.0.1");
const ServerEntry kNewA = Entry("10.0.1.1");
const ServerEntry kNewB = Entry("10.0.1.2");

std::vector<std::string> ListOf(const char* protocolName) {
  return Addresses(ServerList(protocolName, "").GetList());
}

// Drives a ConnectionManager whose fetch service talks to a relay process, takes its time from
// now_ and checks packages against key_. The service holds a pointer to the catalogue and to this
// fixture, so the manager is declared last and goes first.
class RemoteServerListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stop reasons are shared by the whole process; an Exit left over from an earlier test would
    // stop a fetch before its request.
    GlobalStopSignal::Shared().RemoveReasons(StopReason::All);
    ASSERT_GT(relay_.Port(), 0) << relay_.Output();
    ResetLists();
  }
  void TearDown() override {
    // The retries run in the manager, so it is stopped and destroyed before the reasons it stops
    // by are cleared.
    if (manager_) manager_->Stop(StopReason::UserDisconnect);
    manager_.reset();
    GlobalStopSignal::Shared().RemoveReasons(StopReason::All);
  }

  // The lists are stored under their protocol names and outlast the objects used here, so servers
  // added by one case would still be there in the next.
  static void ResetLists() {
    ServerList("CoreTransport", "").WriteListToSystem({kKnown});
    ServerList("VPN", "").WriteListToSystem({kKnown});
  }

  // A port of 0 stands for the relay's own; another one points the fetch at a different listener.
  RemoteServerListOptions Options(int port = 0) {
    RemoteServerListOptions options;
    options.transports = &transports_.Catalog();
    options.storage = {L"127.0.0.1", port != 0 ? port : relay_.Port(), tovtest::RelayProcess::Certificate()};
    options.signingKey = key_.publicKey;
    // Read on the manager's threads while the test moves the clock, hence the atomic.
    options.now = [this] { return now_.load(); };
    return options;
  }
  ConnectionManager& Manager(RemoteServerListOptions options) {
    ConnectionManagerServices services;
    services.transports = &transports_.Catalog();
    services.fetchRemoteServerList = FetchRemoteServerListService(std::move(options));
    manager_ = std::make_unique<ConnectionManager>(services);
    return *manager_;
  }

  void PutList(const std::string& package) { relay_.PutStorageFile(SERVER_LIST_FETCH_PATH, package); }
  std::string SignedList(const std::string& payload) {
    return MakeSignedDataPackage(key_.privateKeyPem, payload, PackageForm::Zlib);
  }
  int Fetches() const { return relay_.CountRequests("GET", SERVER_LIST_FETCH_PATH); }

  tovtest::RelayProcess relay_{tovtest::RelayOptions{}};
  ScriptedCatalog transports_;
  const SigningKeyPair key_ = MakeSigningKeyPair();
  std::atomic<long long> now_{kStart};
  std::unique_ptr<ConnectionManager> manager_;
};

TEST_F(RemoteServerListTest, FailingConnectionsFetchOncePerWindowAndAddTheServersToEveryTransport) {
  // Far more failures than the test can use up, so the manager keeps retrying to the end.
  transports_.Script().Set(std::vector<transportstest::Step>(100000, transportstest::Step::Fail));
  ConnectionManager& manager = Manager(Options());
  const LogLines log;
  // Waits for `turns` more retries, each of which made its fetch decision.
  const auto afterRetries = [&](int turns) {
    // The line does not tell whether its own retry has made the decision yet, so one more is
    // awaited. With 3 lines so far, two turns wait for the 6th.
    const int target = log.Count(L"Still trying...") + turns + 1;
    return tovtest::WaitFor([&] { return log.Count(L"Still trying...") >= target; }, kDeadline);
  };
  const auto fetchesBecome = [&](int count) {
    return tovtest::WaitFor([&] { return Fetches() == count; }, kDeadline);
  };

  tovtest::Progress("no list in storage yet");
  manager.Start();
  ASSERT_TRUE(fetchesBecome(1));
  ASSERT_TRUE(afterRetries(2));
  EXPECT_EQ(Fetches(), 1);
  EXPECT_EQ(log.Count(L"Fetch remote server list failed"), 1);

  tovtest::Progress("five minutes later, with a list");
  // The list goes in before the clock moves; the other way round, the due fetch could find nothing
  // and put off the next by another retry interval.
  PutList(SignedList(Line(kNewA) + "\n" + Line(kNewB) + "\n"));
  now_ += kRemoteServerListRetrySeconds;
  ASSERT_TRUE(fetchesBecome(2));
  // The request is counted before its answer is handled, so the lists are read only after the line
  // that reports the new servers.
  ASSERT_TRUE(tovtest::WaitFor([&] { return log.Count(kDiscoveredBoth) == 1; }, kDeadline));
  for (const char* list : {"CoreTransport", "VPN"}) {
    const std::vector<std::string> addresses = ListOf(list);
    for (const ServerEntry& entry : {kKnown, kNewA, kNewB}) {
      EXPECT_NE(std::find(addresses.begin(), addresses.end(), entry.ipAddress), addresses.end())
          << list << " lacks " << entry.ipAddress;
    }
  }

  tovtest::Progress("just before six hours");
  // One second short of the time set by the download, so two more retries must leave the count at
  // 2.
  now_ += kRemoteServerListRefreshSeconds - 1;
  ASSERT_TRUE(afterRetries(2));
  EXPECT_EQ(Fetches(), 2);

  tovtest::Progress("six hours after the download");
  // Reaches the fetch time exactly, which already counts as due.
  now_ += 1;
  ASSERT_TRUE(fetchesBecome(3));
  ASSERT_TRUE(afterRetries(1));
  // The same servers again are nothing new.
  EXPECT_EQ(log.Count(kDiscoveredBoth), 1);
  // Counts both downloads that brought a list, since this line gives the entries received, new or
  // not.
  EXPECT_EQ(log.Count(L"DEBUG: ConnectionManager::FetchRemoteServerList: 2 server entries"), 2);
}

// Calls the fetch directly, without starting the manager, so each case makes one attempt on the
// test's own thread and the result can be read when the call returns.
TEST_F(RemoteServerListTest, EachOutcomeLogsItsLineAndSetsTheNextFetchTime) {
  const SigningKeyPair otherKey = MakeSigningKeyPair();
  const std::string lines = Line(kNewA) + "\n" + Line(kNewB);
  // A genuine package whose data was changed after signing.
  Json::Value tampered;
  tampered["data"] = Line(kNewA);
  tampered["signature"] = Base64Line(SignData(key_.privateKeyPem, lines));
  // Names the right key, so the package passes the key check and only the signature can refuse it;
  // that is why no mismatch line is expected.
  tampered["signingPublicKeyDigest"] = SigningPublicKeyDigest(key_.publicKey);
  struct Case {
    std::string name;
    std::optional<std::string> package;  // nullopt: no file in storage
    std::vector<std::wstring> expectedLines;
    // Seconds after kStart. A list that could not be downloaded is tried again after the short
    // retry interval; one that arrived, good or refused, waits for the longer refresh interval.
    long long nextFetchAfter;
    std::vector<std::string> listAfter;
  };
  const std::vector<Case> cases = {
      {"no list",
       std::nullopt,
       {L"Bad HTTP GET request status code: 404", L"Fetch remote server list failed"},
       kRemoteServerListRetrySeconds,
       {kKnown.ipAddress}},
      {"empty file",
       "",
       {L"Fetch remote server list failed"},
       kRemoteServerListRetrySeconds,
       {kKnown.ipAddress}},
      {"another key",
       MakeSignedDataPackage(otherKey.privateKeyPem, lines, PackageForm::Zlib),
       {L"verifySignedDataPackage: public key mismatch.  This build must be too old.",
        L"Verify remote server list failed"},
       kRemoteServerListRefreshSeconds,
       {kKnown.ipAddress}},
      {"data changed after signing",
       CompressPackage(WriteCompactJson(tampered), PackageForm::Zlib),
       {L"Verify remote server list failed"},
       kRemoteServerListRefreshSeconds,
       {kKnown.ipAddress}},
      {"gzip form",
       MakeSignedDataPackage(key_.privateKeyPem, lines, PackageForm::Gzip),
       {L"verifySignedDataPackage: inflate failed (0)", L"Verify remote server list failed"},
       kRemoteServerListRefreshSeconds,
       {kKnown.ipAddress}},
      // The lists take a hand-over whole or not at all: the servers known before
      // stay, and the good line in front of the bad one is not added either.
      {"malformed line",
       SignedList(Line(kNewA) + "\nzz\n" + Line(kNewB)),
       {L"Corrupt remote server list: Dehexlify: not a hex digit"},
       kRemoteServerListRefreshSeconds,
       {kKnown.ipAddress}},
      // Storage answers are allowed what the package check allows, far more than
      // an answer of a web server.
      {"a package larger than a web server's answer",
       SignedList(Base64Line(IncompressibleBytes(2 * kDefaultMaxResponseBytes))),
       {L"Corrupt remote server list: Dehexlify: not a hex digit"},
       kRemoteServerListRefreshSeconds,
       {kKnown.ipAddress}},
      {"a download larger than the package check allows",
       std::string(kSignedDataPackageMaxSize + 1, '-'),
       {L"HTTP response larger than 10485760 bytes refused", L"Fetch remote server list failed"},
       kRemoteServerListRetrySeconds,
       {kKnown.ipAddress}},
      {"genuine, with empty lines",
       SignedList("\n" + Line(kNewA) + "\n\n" + Line(kNewB) + "\n"),
       {kDiscoveredBoth},
       kRemoteServerListRefreshSeconds,
       {kKnown.ipAddress, kNewA.ipAddress, kNewB.ipAddress}},
  };
  ConnectionManager& manager = Manager(Options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLists();
    if (c.package) {
      PutList(*c.package);
    } else {
      relay_.RemoveStorageFile(SERVER_LIST_FETCH_PATH);
    }
    // Makes a fetch due again, whatever time the case before has set.
    manager.SetNextRemoteServerListFetchTime(0);
    const int fetchesBefore = Fetches();
    const LogLines log;
    manager.FetchRemoteServerList();
    std::vector<std::wstring> lines;
    for (const std::wstring& line : log.Lines()) {
      if (!line.starts_with(L"DEBUG: ")) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.expectedLines);
    EXPECT_EQ(manager.NextRemoteServerListFetchTime(), kStart + c.nextFetchAfter);
    std::vector<std::string> listAfter = ListOf("VPN");
    std::sort(listAfter.begin(), listAfter.end());
    EXPECT_EQ(listAfter, c.listAfter);
    ASSERT_TRUE(tovtest::WaitFor([&] { return Fetches() == fetchesBefore + 1; }, kDeadline));

    // Until the next fetch time no request is made.
    now_ = kStart + c.nextFetchAfter - 1;
    const LogLines skipped;
    manager.FetchRemoteServerList();
    // The next case expects its fetch time counted from kStart.
    now_ = kStart;
    EXPECT_TRUE(skipped.Lines().empty());
  }
}

TEST_F(RemoteServerListTest, OnlyAnExitCutsTheFetchShort) {
  PutList(SignedList(Line(kNewA) + "\n" + Line(kNewB)));
  struct Case {
    std::string name;
    unsigned signalledBefore;
    bool requestMade;
    std::vector<std::string> listAfter;
  };
  const std::vector<Case> cases = {
      {"user disconnect",
       StopReason::UserDisconnect,
       true,
       {kKnown.ipAddress, kNewA.ipAddress, kNewB.ipAddress}},
      {"exit", StopReason::Exit, false, {kKnown.ipAddress}},
  };
  ConnectionManager& manager = Manager(Options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLists();
    manager.SetNextRemoteServerListFetchTime(0);
    // The first case leaves its reason set, which would otherwise be joined to the exit of the
    // second.
    GlobalStopSignal::Shared().RemoveReasons(StopReason::All);
    GlobalStopSignal::Shared().AddReasons(c.signalledBefore);
    const int fetchesBefore = Fetches();
    const LogLines log;
    manager.FetchRemoteServerList();
    if (c.requestMade) {
      EXPECT_TRUE(tovtest::WaitFor([&] { return Fetches() == fetchesBefore + 1; }, kDeadline));
    } else {
      // Not even the request's own lines: it never started.
      EXPECT_TRUE(log.Lines().empty());
      // A fetch given up for an exit still sets a time, the short one used after a failed
      // download.
      EXPECT_EQ(manager.NextRemoteServerListFetchTime(), kStart + kRemoteServerListRetrySeconds);
    }
    std::vector<std::string> listAfter = ListOf("CoreTransport");
    std::sort(listAfter.begin(), listAfter.end());
    EXPECT_EQ(listAfter, c.listAfter);
  }
}

TEST_F(RemoteServerListTest, AnExitDuringAStuckRequestEndsItSilently) {
  SilentListener stuckStorage;
  ConnectionManager& manager = Manager(Options(stuckStorage.Port()));
  const LogLines log;
  // Runs on its own thread because the call blocks until the request ends, and the signals have to
  // arrive meanwhile.
  platform::Thread fetch([&] { manager.FetchRemoteServerList(); });
  // Once the connection is accepted the request is under way; an exit signalled earlier could stop
  // the fetch before it began, which is the case tested above.
  ASSERT_TRUE(tovtest::WaitFor([&] { return stuckStorage.Accepted() >= 1; }, kDeadline));
  // A user disconnect does not cut it short.
  GlobalStopSignal::Shared().AddReasons(StopReason::UserDisconnect);
  EXPECT_FALSE(fetch.Wait(500ms));
  GlobalStopSignal::Shared().AddReasons(StopReason::Exit);
  ASSERT_TRUE(fetch.Wait(kDeadline));
  // An ordinary failed download logs this line; one ended by an exit must not.
  EXPECT_EQ(log.Count(L"Fetch remote server list failed"), 0);
  EXPECT_EQ(manager.NextRemoteServerListFetchTime(), kStart + kRemoteServerListRetrySeconds);
}

}  // namespace
}  // namespace coretest
