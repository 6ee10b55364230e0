/*
 * Drives the simulated remote access service through IRemoteAccess, and once through a helper
 * process to see which service the environment selects. The fixture puts an entry and its key in
 * the phone book; a test then sets a dial script, dials, and polls with a deadline while a
 * notification function collects progress on another thread. Recorder stores what arrives, while
 * BlockingReceiver holds the notifying thread until the link goes down. Links outlast the service
 * object, so tests hang theirs up and wait for the handle to turn invalid before they count links
 * again or let the receiver go.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/ras.h"
#include "platform/ras_simulated.h"
#include "platform/registry.h"
#include "tests/platform/helper_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using tovtest::WaitFor;

constexpr auto kDeadline = 20s;

// Builds the same entry on each call, so a test can compare what it reads back with a fresh copy.
// The address comes from a block reserved for documentation.
PhoneBookEntry VpnEntry() {
  PhoneBookEntry entry;
  entry.serverAddress = "203.0.113.7";
  entry.options = 0x1B18;
  entry.options2 = 0x57;
  return entry;
}

// Records a dial's notifications and the threads they arrive on.
class Recorder {
 public:
  DialNotification Function() {
    // The function captures this as a plain pointer, so the recorder must outlive any link that
    // can still notify it. Notifications come on another thread while the test reads, hence the
    // lock.
    return [this](const DialProgress& progress) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(progress);
      threads_.push_back(std::this_thread::get_id());
      return true;
    };
  }
  // Hands out a copy taken under the lock, so the caller can walk it while more notifications
  // arrive.
  std::vector<DialProgress> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  // A dial is over once its latest notification carries an error or says Connected. Before the
  // first notification the answer is false.
  bool Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !seen_.empty() && (seen_.back().error != 0 || seen_.back().state == RasConnectionState::Connected);
  }

 private:
  // Guards both vectors, which grow together: entry i of threads_ is the thread that delivered
  // entry i of seen_.
  std::mutex mutex_;
  std::vector<DialProgress> seen_;
  std::vector<std::thread::id> threads_;
};

class SimulatedRas : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entry has to come first, because setting a key for a name that is not in the phone book
    // is refused.
    ASSERT_EQ(service_->SetEntryProperties(kVpnEntryName, VpnEntry()), RAS_SUCCESS);
    ASSERT_EQ(service_->SetPreSharedKey(kVpnEntryName, "shared secret"), RAS_SUCCESS);
  }

  // The script is set outside the service and must be in place before the call to Dial. The checks
  // are EXPECT and not ASSERT because ASSERT needs a function that returns void.
  RasConnectionHandle Dial(const SimulatedDialScript& script, DialNotification notify) {
    EXPECT_EQ(SetSimulatedDialScript(script), ERROR_SUCCESS);
    RasConnectionHandle connection = 0;
    EXPECT_EQ(service_->Dial({kVpnEntryName, "user", "kobilunt"}, std::move(notify), &connection),
              RAS_SUCCESS);
    EXPECT_NE(connection, 0u);
    return connection;
  }

  // Polls the status until the handle is unknown, and gives false if that takes longer than the
  // deadline. Tests use it after HangUp, whose success alone does not tell them that the link has
  // gone.
  bool BecomesInvalid(RasConnectionHandle connection) {
    return WaitFor(
        [&] {
          ConnectStatus status;
          return service_->GetConnectStatus(connection, status) == ERROR_INVALID_HANDLE;
        },
        kDeadline);
  }

  ConnectStatus Status(RasConnectionHandle connection) {
    ConnectStatus status;
    EXPECT_EQ(service_->GetConnectStatus(connection, status), RAS_SUCCESS);
    return status;
  }

  std::unique_ptr<IRemoteAccess> service_ = MakeSimulatedRemoteAccess();
};

TEST_F(SimulatedRas, ThePhoneBookKeepsEntriesAndTheirKeys) {
  EXPECT_EQ(service_->ValidateEntryName(kVpnEntryName), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(service_->ValidateEntryName("Other"), RAS_SUCCESS);
  // The same names must be refused by the check and by the write, so a caller that skips
  // ValidateEntryName still cannot store one.
  for (const char* bad : {"", ".hidden", "a\\b", "a:b"}) {
    EXPECT_EQ(service_->ValidateEntryName(bad), ERROR_INVALID_NAME) << bad;
    EXPECT_EQ(service_->SetEntryProperties(bad, VpnEntry()), ERROR_INVALID_NAME) << bad;
  }
  PhoneBookEntry read;
  ASSERT_EQ(service_->GetEntryProperties(kVpnEntryName, read), RAS_SUCCESS);
  EXPECT_EQ(read, VpnEntry());
  ASSERT_EQ(service_->SetEntryProperties("Second", PhoneBookEntry{}), RAS_SUCCESS);
  std::vector<std::string> names;
  ASSERT_EQ(service_->EnumEntries(names), RAS_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::string>{kVpnEntryName, "Second"}));

  // Rewriting an entry keeps its key; the key never rests in the store as text.
  ASSERT_EQ(service_->SetEntryProperties(kVpnEntryName, VpnEntry()), RAS_SUCCESS);
  EXPECT_EQ(SimulatedPreSharedKey(kVpnEntryName), "shared secret");
  std::ifstream store(RegistryStorePath(Hive::CurrentUser), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(store)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("shared secret"), std::string::npos);

  EXPECT_EQ(service_->SetPreSharedKey("Missing", "x"), ERROR_CANNOT_FIND_PHONEBOOK_ENTRY);
  // Deleting the entry takes its key along, and from then on a second delete and a dial both
  // report the missing entry.
  ASSERT_EQ(service_->DeleteEntry(kVpnEntryName), RAS_SUCCESS);
  EXPECT_EQ(service_->DeleteEntry(kVpnEntryName), ERROR_CANNOT_FIND_PHONEBOOK_ENTRY);
  EXPECT_EQ(SimulatedPreSharedKey(kVpnEntryName), "");
  RasConnectionHandle connection = 0;
  EXPECT_EQ(service_->Dial({kVpnEntryName, "user", "kobilunt"}, Recorder().Function(), &connection),
            ERROR_CANNOT_FIND_PHONEBOOK_ENTRY);
}

struct OutcomeCase {
  const char* name;
  SimulatedDialScript script;
  std::uint32_t error;
};

TEST_F(SimulatedRas, DialsFollowTheirScript) {
  // The expected errors are spelled as numbers, which also pins the values of the constants used
  // in the scripts; 0 stands for a dial that connects.
  const OutcomeCase cases[] = {
      {"connects after three states", {.progressStates = 3}, 0},
      {"connects at once", {.progressStates = 0, .clientAddress = "10.1.2.3"}, 0},
      {"fails after two states", {.progressStates = 2, .failWithError = ERROR_AUTHENTICATION_FAILURE}, 691},
      {"fails before any state", {.progressStates = 0, .failWithError = ERROR_VPN_TIMEOUT}, 809},
  };
  for (const OutcomeCase& outcome : cases) {
    SCOPED_TRACE(outcome.name);
    Recorder recorder;
    const RasConnectionHandle connection = Dial(outcome.script, recorder.Function());
    ASSERT_TRUE(WaitFor([&] { return recorder.Ended(); }, kDeadline));
    const auto seen = recorder.Seen();
    // One notification per progress state plus a final one for the outcome: three states and a
    // connection give 4, a failure before any state gives 1.
    ASSERT_EQ(seen.size(), outcome.script.progressStates + 1);
    // Holds three states only, and the loop below indexes it by progressStates, so a case that
    // scripts more than three needs a longer list here.
    const RasConnectionState expected[] = {RasConnectionState::OpenPort, RasConnectionState::PortOpened,
                                           RasConnectionState::ConnectDevice};
    for (size_t i = 0; i < outcome.script.progressStates; ++i) {
      EXPECT_EQ(seen[i].state, expected[i]);
      EXPECT_EQ(seen[i].error, 0u);
      EXPECT_EQ(seen[i].connection, connection);
    }
    EXPECT_EQ(seen.back().error, outcome.error);
    // Notifications must come from a thread other than the caller's, and from the same one
    // throughout a dial.
    for (std::thread::id thread : recorder.Threads()) {
      EXPECT_NE(thread, std::this_thread::get_id());
      EXPECT_EQ(thread, recorder.Threads().front());
    }

    std::string address;
    if (outcome.error == 0) {
      EXPECT_EQ(seen.back().state, RasConnectionState::Connected);
      EXPECT_EQ(Status(connection).state, RasConnectionState::Connected);
      ASSERT_EQ(service_->GetClientAddress(connection, address), RAS_SUCCESS);
      EXPECT_EQ(address, outcome.script.clientAddress);
    } else {
      // After a failed dial the status call itself still succeeds and carries the dial's error,
      // while the client address is refused because there is no connection.
      EXPECT_EQ(Status(connection).error, outcome.error);
      EXPECT_EQ(service_->GetClientAddress(connection, address), ERROR_NO_CONNECTION);
      EXPECT_FALSE(service_->ErrorText(outcome.error).empty());
    }
    // A failed link keeps its handle until it is hung up, as a connected one does.
    std::vector<ActiveConnection> active;
    ASSERT_EQ(service_->EnumConnections(active), RAS_SUCCESS);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].connection, connection);
    EXPECT_EQ(active[0].entryName, kVpnEntryName);

    EXPECT_EQ(service_->HangUp(connection), RAS_SUCCESS);
    EXPECT_TRUE(BecomesInvalid(connection));
    // The wait above makes this answer certain, since the handle is already gone. The vector still
    // holds the link from the earlier call, so finding it empty below also shows that
    // EnumConnections replaces its contents.
    EXPECT_EQ(service_->HangUp(connection), ERROR_NO_CONNECTION);
    ASSERT_EQ(service_->EnumConnections(active), RAS_SUCCESS);
    EXPECT_TRUE(active.empty());
  }
}

// The receiver blocks in its notification while connected, waiting for the
// link to go down, as the VPN transport does.
struct BlockingReceiver {
  IRemoteAccess* service;
  // Atomic because the notifying thread counts up while the test thread polls.
  std::atomic<int> connected{0};
  std::atomic<int> returned{0};

  DialNotification Function() {
    return [this](const DialProgress& progress) {
      if (progress.state != RasConnectionState::Connected || progress.error != 0) return true;
      auto down = std::make_shared<Event>(Event::Kind::AutoReset);
      // The event is registered before connected is raised, so a test that sees connected == 1
      // knows the link's end will be signalled to this waiter. Wait then blocks the notifying
      // thread itself, which is the situation under test.
      EXPECT_EQ(service->NotifyOnDisconnection(progress.connection, down), RAS_SUCCESS);
      ++connected;
      down->Wait();
      ++returned;
      return true;
    };
  }
};

TEST_F(SimulatedRas, ALinkThatDropsReleasesTheReceiverAndKeepsItsHandleUntilHungUp) {
  struct DropCase {
    const char* name;
    SimulatedDialScript script;
    bool dropOnRequest;
  };
  const DropCase cases[] = {
      {"drops after its time", {.progressStates = 1, .dropAfterMilliseconds = 200}, false},
      {"drops when asked", {.progressStates = 1}, true},
  };
  for (const DropCase& drop : cases) {
    SCOPED_TRACE(drop.name);
    BlockingReceiver receiver{service_.get()};
    const RasConnectionHandle connection = Dial(drop.script, receiver.Function());
    ASSERT_TRUE(WaitFor([&] { return receiver.connected == 1; }, kDeadline));
    // Asked for only after the receiver has reported the connection, so there is a live link to
    // drop.
    if (drop.dropOnRequest) {
      ASSERT_EQ(DropSimulatedLinks(), ERROR_SUCCESS);
    }
    ASSERT_TRUE(WaitFor([&] { return receiver.returned == 1; }, kDeadline));
    EXPECT_EQ(Status(connection).state, RasConnectionState::Disconnected);
    EXPECT_EQ(Status(connection).error, ERROR_PORT_DISCONNECTED);
    // Registering on a link that is already down must set the event before the call returns, as it
    // is checked without waiting. Otherwise a receiver that registers just after a drop would wait
    // for good.
    auto late = std::make_shared<Event>(Event::Kind::ManualReset);
    ASSERT_EQ(service_->NotifyOnDisconnection(connection, late), RAS_SUCCESS);
    EXPECT_TRUE(late->IsSet());
    EXPECT_EQ(service_->HangUp(connection), RAS_SUCCESS);
    EXPECT_TRUE(BecomesInvalid(connection));
  }
}

TEST_F(SimulatedRas, AHangUpWhileConnectedReleasesTheBlockedReceiver) {
  BlockingReceiver receiver{service_.get()};
  const RasConnectionHandle connection =
      Dial({.progressStates = 2, .hangUpMilliseconds = 100}, receiver.Function());
  ASSERT_TRUE(WaitFor([&] { return receiver.connected == 1; }, kDeadline));
  ASSERT_EQ(service_->HangUp(connection), RAS_SUCCESS);
  EXPECT_TRUE(BecomesInvalid(connection));
  // Checked without a wait: by the time the handle turns invalid, the blocked notification must
  // have returned. That order lets the receiver, a local of the test, be destroyed right after.
  EXPECT_EQ(receiver.returned, 1);
}

TEST_F(SimulatedRas, AHangUpDuringTheDialEndsItsNotifications) {
  Recorder recorder;
  const RasConnectionHandle connection =
      Dial({.progressStates = 100000, .stepMilliseconds = 5}, recorder.Function());
  ASSERT_TRUE(WaitFor([&] { return recorder.Seen().size() >= 2; }, kDeadline));
  ASSERT_EQ(service_->HangUp(connection), RAS_SUCCESS);
  ASSERT_TRUE(BecomesInvalid(connection));
  // Counted once the handle is invalid; the 50 ms pause leaves room for about ten more steps, so a
  // dial still running would show up as a higher count.
  const size_t delivered = recorder.Seen().size();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder.Seen().size(), delivered);
  EXPECT_FALSE(recorder.Ended());
}

// A link outlives the service that dialled it (as the system's links outlive
// the program), and the next one finds it by its entry name and hangs it up.
TEST_F(SimulatedRas, ALinkLeftByAnEarlierServiceIsFoundAndHungUp) {
  Recorder recorder;
  const RasConnectionHandle connection = Dial({.progressStates = 1}, recorder.Function());
  ASSERT_TRUE(WaitFor([&] { return recorder.Ended(); }, kDeadline));
  // Destroys the service while its link is connected. The handle value stays meaningful to the
  // next service, which must list the same number.
  service_.reset();

  service_ = MakeSimulatedRemoteAccess();
  std::vector<ActiveConnection> active;
  ASSERT_EQ(service_->EnumConnections(active), RAS_SUCCESS);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].connection, connection);
  EXPECT_EQ(active[0].entryName, kVpnEntryName);
  ASSERT_EQ(service_->HangUp(connection), RAS_SUCCESS);
  EXPECT_TRUE(BecomesInvalid(connection));
  ASSERT_EQ(service_->EnumConnections(active), RAS_SUCCESS);
  EXPECT_TRUE(active.empty());
}

// The client's service is simulated only when asked for by name; otherwise it is
// NetworkManager, which fails the dial plainly where there is none.
TEST(RemoteAccessChoice, TheSimulatedServiceIsUsedOnlyWhenNamed) {
  const struct {
    std::optional<std::string> backend;
    std::string expected;
  } cases[] = {
      {"simulated", "connected 10.0.8.2"},
      {std::nullopt,
       "error 711 L2TP/IPsec VPN is not available on this system: the system bus cannot be reached"},
      {"Simulated",
       "error 711 L2TP/IPsec VPN is not available on this system: the system bus cannot be reached"},
  };
  // Points at a socket path inside the sandbox with no bus behind it, so the outcome is the same
  // on machines that do run NetworkManager.
  tovtest::ScopedEnvironment bus("DBUS_SYSTEM_BUS_ADDRESS",
                                 "unix:path=" + (tovtest::SandboxRoot() / "no-bus").string());
  for (const auto& choice : cases) {
    tovtest::ScopedEnvironment backend("TOV_VPN_BACKEND", choice.backend);
    // A new process for each case, started while both overrides are in force, so that it chooses
    // its service under that environment.
    auto helper = platformtest::StartHelper({"ras-dial"});
    // Only the beginning is compared, so the line may go on with further detail. If the helper
    // prints nothing, the empty text fails the comparison.
    EXPECT_EQ(helper.ReadLine().value_or("").substr(0, choice.expected.size()), choice.expected);
    EXPECT_EQ(helper.Wait(), 0);
  }
}

}  // namespace
