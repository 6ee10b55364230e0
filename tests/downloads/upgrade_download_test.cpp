// Self-upgrade end to end on loopback: a handshake with the real relay offers a
// new version, the upgrade thread downloads the relay's signed package, writes it
// over a copy of the program in the test's folder, and the next loop turn starts
// the new program.

#include "downloads/upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/build_values.h"
#include "core/connection_manager.h"
#include "net/https_request.h"
#include "servers/server_list.h"
#include "tests/downloads/downloads_support.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/relay_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_for.h"
#include "tools/package_signing.h"
#include "encoding/encoding.h"

using tovtest::LogLines;

namespace coretest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kDeadline = 60s;
// The tests that check the files or `IsUpgradeAvailable()` first wait for this line or for
// `Stop()`, because the upgrade runs on its own thread and might still be writing.
constexpr const wchar_t* kThreadExit =
    L"DEBUG: ConnectionManager::ConnectionManagerUpgradeThread: exiting thread";
// This script leaves no ".ran" file, so when one appears beside the program it was the new program
// that ran, not this one.
const std::string kOldProgram = "#!/bin/sh\nexit 0\n";

// The assignment replaces whatever handshake the options held by default, so the offered version
// is the answer's only field. It is given as a string, not a number.
tovtest::RelayOptions OfferingAnUpgrade() {
  tovtest::RelayOptions options;
  options.handshake = Json::Value(Json::objectValue);
  options.handshake["upgrade_client_version"] = "2";
  return options;
}

// The handshake as the client's server request makes it: straight to the
// session's server, its certificate pinned and its secret given.
class HandshakeRequests : public IServerRequester {
 public:
  // The secret is joined on with '&', so `parameters.path` must already carry a query. A failed or
  // stopped request gives nullopt, never a partial response.
  std::optional<std::string> MakeRequest(const ServerRequestParameters& parameters) override {
    const SessionInfo& session = parameters.sessionInfo;
    HTTPSRequest request(HTTPSRequestEnvironment{});
    std::string response;
    if (!request.MakeRequest(
            UTF8ToWString(session.GetServerAddress()), session.GetWebServerPort(),
            session.GetWebServerCertificate(),
            parameters.path + L"&server_secret=" + UTF8ToWString(session.GetWebServerSecret()), response,
            parameters.stopCondition, false)) {
      return std::nullopt;
    }
    return response;
  }
};

class UpgradeDownloadTest : public ::testing::Test {
 protected:
  // The relay is a member, so it has been constructed by now; a port of 0 means it did not come
  // up, and the assertion then skips the test body. The stop signal is shared by the whole
  // process, so reasons left by an earlier test are cleared before a manager can see them.
  void SetUp() override {
    GlobalStopSignal::Shared().RemoveReasons(StopReason::All);
    ASSERT_GT(relay_.Port(), 0) << relay_.Output();
    ServerList("CoreTransport", "")
        .WriteListToSystem({{.ipAddress = "127.0.0.1",
                             .webServerPort = relay_.Port(),
                             .webServerSecret = tovtest::kRelaySecret,
                             .webServerCertificate = tovtest::RelayProcess::Certificate(),
                             .capabilities = {"handshake"}}});
    transports_.Script().Set({transportstest::Step::Handshake});
    fs::create_directories(program_.parent_path());
    std::ofstream(program_, std::ios::binary) << kOldProgram;
    // The mode is set outright (0755) because that of a newly created file depends on the umask,
    // and the first test compares the modes of the program and its backup.
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    newProgram_ = *tovtest::ReadFileIfPresent(TOV_UPGRADE_MARKER_PROGRAM);
  }
  // The manager is stopped and destroyed first, while the catalog it was given still exists; it is
  // null when the test never called `Manager()`. The stop reason is then taken back so that it
  // does not reach the next test.
  void TearDown() override {
    if (manager_) manager_->Stop(StopReason::UserDisconnect);
    manager_.reset();
    GlobalStopSignal::Shared().RemoveReasons(StopReason::All);
  }

  // Packs `newProgram_` as it is at the time of the call, so a test that changes the program must
  // do so first. The signer is a parameter because the manager checks against `key_` whoever
  // signed: another pair gives a well-formed package that must be refused.
  void PutUpgrade(const SigningKeyPair& signer) {
    relay_.PutStorageFile(
        UPGRADE_FETCH_PATH,
        MakeSignedDataPackage(signer.privateKeyPem, Base64Line(newProgram_), PackageForm::Gzip));
  }

  // A `storagePort` of 0 stands for the relay's own port; another value sends just the download
  // elsewhere, while the handshake still goes to the relay. Writing and relaunching get the same
  // path, so the program started is the one that was overwritten. The reference is valid until the
  // next call or `TearDown()`.
  ConnectionManager& Manager(int storagePort = 0) {
    UpgradeDownloadOptions download;
    download.storage = {L"127.0.0.1", storagePort != 0 ? storagePort : relay_.Port(),
                        tovtest::RelayProcess::Certificate()};
    download.signingKey = key_.publicKey;
    ConnectionManagerServices services;
    services.transports = &transports_.Catalog();
    services.upgradeDownload = UpgradeDownloadService(download);
    services.writeUpgrade = WriteUpgradeService(program_);
    services.relaunchProgram = RelaunchProgramService(program_);
    manager_ = std::make_unique<ConnectionManager>(services);
    return *manager_;
  }

  bool WaitForLine(const LogLines& log, const std::wstring& line) {
    return tovtest::WaitFor([&] { return log.Count(line) >= 1; }, kDeadline);
  }

  // The program and its backup as they were before any upgrade.
  void ExpectProgramUntouched() {
    EXPECT_EQ(tovtest::ReadFileIfPresent(program_), kOldProgram);
    // No backup and no temporary file either.
    EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), fs::directory_iterator()), 1);
  }

  // The order of these members matters: `transports_` takes the address of `handshakes_`, and
  // `manager_` comes last so that it is destroyed before the things it uses.
  tovtest::RelayProcess relay_{OfferingAnUpgrade()};
  HandshakeRequests handshakes_;
  ScriptedCatalog transports_{&handshakes_};
  RecordingWindow window_;
  const SigningKeyPair key_ = MakeSigningKeyPair();
  // The program has a folder to itself, which lets `ExpectProgramUntouched()` find a stray backup
  // or temporary file by counting entries.
  const fs::path program_ = tovtest::SandboxRoot() / "installed" / "tovrane3";
  std::string newProgram_;
  std::unique_ptr<ConnectionManager> manager_;
};

// Runs in two stages: the upgrade is written while the connection stays up, and only the end of
// the connection lets the loop reach the turn that starts the new program and posts WM_QUIT.
TEST_F(UpgradeDownloadTest, AnOfferedUpgradeIsWrittenAndTheNextLoopTurnStartsIt) {
  PutUpgrade(key_);
  const LogLines log;
  ConnectionManager& manager = Manager();
  tovtest::Progress("connecting");
  manager.Start();
  ASSERT_TRUE(WaitForLine(log, kThreadExit));
  for (const wchar_t* line : {L"Downloading new version...", L"Download complete"}) {
    EXPECT_EQ(log.Count(line), 1) << WStringToUTF8(line);
  }
  EXPECT_EQ(tovtest::ReadFileIfPresent(program_), newProgram_);
  EXPECT_EQ(tovtest::ReadFileIfPresent(program_.string() + ".orig"), kOldProgram);
  EXPECT_EQ(fs::status(program_).permissions(), fs::status(program_.string() + ".orig").permissions());
  EXPECT_FALSE(manager.IsUpgradeAvailable());
  EXPECT_EQ(manager.GetState(), ManagerState::Connected);
  // The connection stays up: the new program waits for the next loop turn.
  EXPECT_FALSE(fs::exists(program_.string() + ".ran"));

  tovtest::Progress("connection ends");
  transports_.Script().dropRequested = true;
  ASSERT_TRUE(tovtest::WaitFor([&] { return fs::exists(program_.string() + ".ran"); }, kDeadline));
  // The marker comes from another process and the message from this one, so each has its own wait
  // and neither needs to come first.
  ASSERT_TRUE(tovtest::WaitFor([&] { return window_.Messages() == std::vector<unsigned>{platform::WM_QUIT}; },
                               kDeadline));
  EXPECT_EQ(tovtest::ReadFileIfPresent(program_.string() + ".ran"), "ran\n");
  // The relay saw one handshake and one download.
  EXPECT_EQ(relay_.CountRequests("GET", UPGRADE_FETCH_PATH), 1);
}

TEST_F(UpgradeDownloadTest, AnUpgradeLargerThanAWebServersAnswerIsWrittenWhole) {
  // The program runs as before: its loader reads nothing past its last segment.
  newProgram_ += IncompressibleBytes(2 * kDefaultMaxResponseBytes);
  // Packed after the program has grown. Base64 turns the two limits' worth of added bytes into
  // about 2.67, and gzip can win back little more than that growth, so the package stays near
  // twice the limit, well above it.
  PutUpgrade(key_);
  const LogLines log;
  Manager().Start();
  ASSERT_TRUE(WaitForLine(log, kThreadExit));
  EXPECT_EQ(log.Count(L"Download complete"), 1);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both programs in full.
  EXPECT_TRUE(tovtest::ReadFileIfPresent(program_) == newProgram_);
}

TEST_F(UpgradeDownloadTest, AnUpgradeSignedWithAnotherKeyLeavesTheProgramUntouched) {
  PutUpgrade(MakeSigningKeyPair());
  const LogLines log;
  ConnectionManager& manager = Manager();
  manager.Start();
  ASSERT_TRUE(WaitForLine(log, kThreadExit));
  EXPECT_EQ(log.Count(L"Upgrade package verification failed! Please report this error."), 1);
  ExpectProgramUntouched();
  // A refused package leaves the offer standing, whereas the first test sees it cleared once the
  // upgrade is written.
  EXPECT_TRUE(manager.IsUpgradeAvailable());

  // The next loop turn goes on to connect instead of starting a program.
  transports_.Script().dropRequested = true;
  // The first "enter server loop" line belongs to the original start, so a count of 2 means the
  // loop has come round again. Only then does the absence of a quit message and of a ".ran" file
  // show anything.
  ASSERT_TRUE(tovtest::WaitFor(
      [&] {
        return log.Count(L"DEBUG: ConnectionManager::ConnectionManagerStartThread: enter server loop") == 2;
      },
      kDeadline));
  EXPECT_TRUE(window_.Messages().empty());
  EXPECT_FALSE(fs::exists(program_.string() + ".ran"));
}

// The storage port belongs to a listener that leaves the download hanging, so the good package put
// on the relay is never fetched.
TEST_F(UpgradeDownloadTest, AUserDisconnectDuringTheDownloadEndsItSilentlyAndWritesNothing) {
  PutUpgrade(key_);
  SilentListener stuckStorage;
  const LogLines log;
  ConnectionManager& manager = Manager(stuckStorage.Port());
  manager.Start();
  // Waiting for the accepted connection makes sure the disconnect arrives with the download under
  // way, not before it has begun.
  ASSERT_TRUE(tovtest::WaitFor([&] { return stuckStorage.Accepted() >= 1; }, kDeadline));
  tovtest::Progress("download stuck; disconnecting");
  manager.Stop(StopReason::UserDisconnect);
  // These counts are checked without a wait, so `Stop()` must not return until the upgrade thread
  // has ended.
  EXPECT_EQ(log.Count(L"DEBUG: ConnectionManager::Stop: Upgrade thread died"), 1);
  EXPECT_EQ(log.Count(kThreadExit), 1);
  for (const std::wstring& line : log.Lines()) {
    EXPECT_FALSE(line.starts_with(L"Download complete") || line.starts_with(L"Upgrade"))
        << WStringToUTF8(line);
  }
  ExpectProgramUntouched();
}

}  // namespace
}  // namespace coretest
