// Feedback against the real relay as the cloud storage: each package is read
// back from the relay's upload folder and opened with the channel's private key,
// as the operators would open it.

#include "feedback/feedback.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "common/server_entry.h"
#include "config/settings.h"
#include "diagnostics/log.h"
#include "encoding/json_text.h"
#include "feedback/diagnostic_info.h"
#include "servers/server_list.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/relay_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The private half of the channel's key pair, handed to the package tool by path. The client side
// of these tests gets no use of it, so what it encrypts can be read back here but not by the code
// under test.
const std::string kChannelKeyFile = std::string(TOV_CHANNEL_KEYS_DIR) + "/feedback_encryption_key.pem";

// The files in the relay's upload folder, folders left out.
std::vector<fs::path> Uploads(const tovtest::RelayProcess& relay) {
  std::vector<fs::path> files;
  // The recursive iterator throws on a missing path, so a folder that does not exist yet counts as
  // no uploads.
  if (!fs::exists(relay.UploadFolder())) return files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(relay.UploadFolder())) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

// The plaintext of an uploaded envelope, opened with the operators' tool.
std::string Decrypt(const fs::path& upload) {
  // Starting at -1 makes a run that sets no exit code fail the check below.
  int exitCode = -1;
  const std::string plaintext = tovtest::RunToCompletion(
      {TOV_PACKAGE_TOOL, "decrypt", "--key", kChannelKeyFile, "--in", upload.string()}, &exitCode);
  // Not fatal: the tool's output is returned even after a failure, and it is printed here so that
  // the tool's own message shows in the test log.
  EXPECT_EQ(exitCode, 0) << plaintext;
  return plaintext;
}

// The files under the sandbox (home, XDG folders, the temporary folders and the
// relay's folder) that hold the text.
std::vector<fs::path> FilesHolding(const std::string& text) {
  std::vector<fs::path> holders;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tovtest::SandboxRoot())) {
    // Files are read whole and searched as bytes, so binary files count too. The paths are
    // returned instead of a bool so that a failed comparison names the files.
    if (entry.is_regular_file() && tovtest::ReadFile(entry.path()).find(text) != std::string::npos) {
      holders.push_back(entry.path());
    }
  }
  return holders;
}

std::vector<std::string> MemberNames(const Json::Value& object) {
  // Sorted so that comparisons do not rest on member order. A null value gives an empty list, but
  // jsoncpp refuses a value that is neither null nor an object.
  std::vector<std::string> names = object.getMemberNames();
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a relay of its own, so an upload counted in one test cannot come from another.
// The stop signal, in contrast, is shared by the whole process and has to be cleared around every
// test.
class FeedbackUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalStopSignal::Shared().RemoveReasons(StopReason::All);
    // The virtual call has to be made here and not in a constructor, where it would reach this
    // class's version and miss the override of a derived fixture.
    relay_ = std::make_unique<tovtest::RelayProcess>(RelayOptions());
    // A fatal failure in SetUp skips the test body, so no test goes on with a port that is not
    // positive; TearDown still runs.
    ASSERT_GT(relay_->Port(), 0) << relay_->Output();
  }
  // Tests here add stop reasons and leave them set; without this they would stop requests made by
  // later tests in the same process.
  void TearDown() override { GlobalStopSignal::Shared().RemoveReasons(StopReason::All); }

  // Sets just the storage address, port and certificate. The encryption key and the time-outs keep
  // their defaults, and a failure case may change them in the returned object before sending.
  FeedbackUpload Upload() {
    FeedbackUpload upload;
    upload.storage = {L"127.0.0.1", relay_->Port(), tovtest::RelayProcess::Certificate()};
    return upload;
  }

  // The one package the relay keeps, decrypted and parsed; its object name in
  // `name`.
  Json::Value OnlyPackage(std::string* name = nullptr) {
    const std::vector<fs::path> uploads = Uploads(*relay_);
    EXPECT_EQ(uploads.size(), 1u);
    // ASSERT macros cannot be used in a function that returns a value, hence the check by hand.
    // The null value returned reads as missing members, so the caller's comparisons fail without a
    // crash.
    if (uploads.size() != 1) return {};
    // Relative to the upload folder, so an object stored in a subfolder would show a slash in its
    // name.
    if (name) *name = uploads.front().lexically_relative(relay_->UploadFolder()).string();
    Json::Value package;
    EXPECT_TRUE(ParseJsonLenient(Decrypt(uploads.front()), package));
    return package;
  }

  // Hook for derived fixtures: its value is read once, in SetUp, before the relay starts.
  virtual tovtest::RelayOptions RelayOptions() { return {}; }

  std::unique_ptr<tovtest::RelayProcess> relay_;
};

// What a request should leave in the storage: nothing, or a package whose
// "Feedback" member is this object.
struct PackageCase {
  const char* name;
  std::wstring request;
  // What SendFeedbackRequest returns, kept apart from `uploads` because a request with nothing to
  // send succeeds without storing a package.
  bool result;
  bool uploads;
  // When false, the package must lack the "DiagnosticInfo" member altogether, not just hold an
  // empty one.
  bool diagnostics = false;
  std::string message = {};
  std::string email = {};
  // The answers as JSON text inside a string, with the writer's closing newline: a request without
  // answers gives "null\n", not an empty string.
  std::string survey = {};
};

class FeedbackPackageTest : public FeedbackUploadTest, public ::testing::WithParamInterface<PackageCase> {};

TEST_P(FeedbackPackageTest, StoresThePackageTheRequestAsksFor) {
  const PackageCase& test = GetParam();
  Json::Value record;
  record["ipAddress"] = "192.0.2.7";
  // Added before the request so that it can be looked for as the last entry of the history in the
  // package.
  AddDiagnosticRecord("FeedbackTestRecord", record);

  EXPECT_EQ(SendFeedbackRequest(test.request, false, Upload()), test.result);
  if (!test.uploads) {
    EXPECT_TRUE(Uploads(*relay_).empty());
    // Checked besides the empty folder, since a PUT that the relay turned down would leave no file
    // either.
    EXPECT_EQ(relay_->CountRequests("PUT", ""), 0) << relay_->RequestLog();
    return;
  }

  std::string objectName;
  const Json::Value package = OnlyPackage(&objectName);
  // regex_match covers the whole name, so this also rules out subfolders and extensions.
  EXPECT_TRUE(std::regex_match(objectName, std::regex("[0-9A-F]{16}"))) << objectName;
  // Exactly one PUT: a second one for the same object would overwrite the file and go unnoticed in
  // the folder.
  EXPECT_EQ(relay_->CountRequests("PUT", FEEDBACK_PATH_PREFIX + objectName), 1) << relay_->RequestLog();

  Json::Value metadata;
  metadata["platform"] = "windows";
  metadata["version"] = 2;
  metadata["id"] = objectName;
  // Whole objects are compared, so an extra member fails as well as a missing one. The id has to
  // match the name under which the package was stored.
  EXPECT_EQ(package["Metadata"], metadata);

  // All three parts are expected even when the request gave none of them; the missing email and
  // message then stand as empty strings.
  Json::Value feedback;
  feedback["email"] = test.email;
  feedback["Message"]["text"] = test.message;
  feedback["Survey"]["json"] = test.survey;
  EXPECT_EQ(package["Feedback"], feedback);

  if (!test.diagnostics) {
    EXPECT_EQ(MemberNames(package), (std::vector<std::string>{"Feedback", "Metadata"}));
    return;
  }
  EXPECT_EQ(MemberNames(package), (std::vector<std::string>{"DiagnosticInfo", "Feedback", "Metadata"}));
  const Json::Value& info = package["DiagnosticInfo"];
  Json::Value expectedInfo;
  // Collected a second time for its member names alone. Values are not compared, so those that
  // differ between two calls do no harm.
  GetDiagnosticInfo(expectedInfo);
  std::vector<std::string> expectedNames = expectedInfo.getMemberNames();
  // The history is added to the package on top of what GetDiagnosticInfo gives.
  expectedNames.push_back("DiagnosticHistory");
  std::sort(expectedNames.begin(), expectedNames.end());
  EXPECT_EQ(MemberNames(info), expectedNames);
  const Json::Value& history = info["DiagnosticHistory"];
  ASSERT_TRUE(history.isArray());
  // Fatal because size() is unsigned: for an empty array, size() - 1 below would wrap round to a
  // huge index.
  ASSERT_FALSE(history.empty());
  // Records added by earlier cases may still come first, so just the newest entry is compared.
  EXPECT_EQ(history[history.size() - 1]["msg"], "FeedbackTestRecord");
  EXPECT_EQ(history[history.size() - 1]["data"], record);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FeedbackPackageTest,
    ::testing::Values(
        PackageCase{.name = "MessageSurveyAndDiagnostics",
                    .request = L"{\"feedback\": \"Слабый сигнал \\u2603 at night\", \"email\": "
                               L"\"user@example.org\", \"sendDiagnosticInfo\": true, \"responses\": "
                               L"[{\"title\": \"speed\", \"answer\": 2}]}",
                    .result = true,
                    .uploads = true,
                    .diagnostics = true,
                    .message = "Слабый сигнал \u2603 at night",
                    .email = "user@example.org",
                    .survey = "[{\"answer\":2,\"title\":\"speed\"}]\n"},
        PackageCase{.name = "DiagnosticsWithoutMessageOrAnswers",
                    .request = L"{\"sendDiagnosticInfo\": true}",
                    .result = true,
                    .uploads = true,
                    .diagnostics = true,
                    .survey = "null\n"},
        PackageCase{.name = "MessageWithoutDiagnostics",
                    .request = L"{\"feedback\": \"hello\", \"sendDiagnosticInfo\": false, \"responses\": {}}",
                    .result = true,
                    .uploads = true,
                    .message = "hello",
                    .survey = "{}\n"},
        PackageCase{.name = "NothingToSend",
                    .request = L"{\"email\": \"user@example.org\", \"responses\": [1]}",
                    .result = true,
                    .uploads = false},
        PackageCase{.name = "NotJson", .request = L"{\"feedback\": ", .result = false, .uploads = false}),
    [](const ::testing::TestParamInfo<PackageCase>& info) { return std::string(info.param.name); });

// Secrets the client holds reach the log only with a sensitivity that keeps them
// out of the status history, and the settings and stored servers only at rest:
// none of them may leave in a package, nor any line marked private.
TEST_F(FeedbackUploadTest, PackagesCarryNoSecretsAndNoPlaintextTouchesTheDisk) {
  // Each value is a distinctive marker, so finding one in a package means that very value leaked
  // and tells from which source.
  const std::string proxyPassword = "proxy-pw-6ef1";
  const std::string serverSecret = "server-secret-93ad";
  const std::string sshPassword = "ssh-pw-27c4";
  const std::string preSharedKey = "psk-b80e";
  const std::string message = "plaintext-marker-5d1f";

  bool reconnect = false;
  ASSERT_TRUE(
      Settings::FromJson("{\"UpstreamProxyHostname\": \"proxy.example\", \"UpstreamProxyUsername\": "
                         "\"alice\", \"UpstreamProxyPassword\": \"" +
                             proxyPassword + "\", \"UpstreamProxyPort\": 3128}",
                         reconnect));
  ServerEntry entry = relay_->Entry();
  entry.webServerSecret = serverSecret;
  entry.sshPassword = sshPassword;
  ServerList("CoreTransport", "").WriteListToSystem({entry});

  // The control line: its presence in the history, checked below, shows that log lines do reach
  // the package, which gives the absence of the private ones its meaning.
  PostLogMessage(LogSensitivity::Plain, false, L"plain line before the secrets");
  PostLogMessage(LogSensitivity::Private, false, L"private line: %S %S", serverSecret, sshPassword);
  PostLogMessage(LogSensitivity::Private, true, L"private debug line: %S", preSharedKey);
  // With PrivateArgs the format text may go out but its arguments may not: the history must show
  // "Upstream Proxy Error: %S" with the placeholder unfilled.
  PostLogMessage(LogSensitivity::PrivateArgs, false, L"Upstream Proxy Error: %S",
                 "https://alice:" + proxyPassword + "@proxy.example:3128");

  // The marker is widened character by character, which is correct only for ASCII text.
  ASSERT_TRUE(SendFeedbackRequest(L"{\"feedback\": \"" + std::wstring(message.begin(), message.end()) +
                                      L"\", \"sendDiagnosticInfo\": true}",
                                  false, Upload()));

  const std::vector<fs::path> uploads = Uploads(*relay_);
  ASSERT_EQ(uploads.size(), 1u);
  const std::string plaintext = Decrypt(uploads.front());
  for (const std::string& secret : {proxyPassword, serverSecret, sshPassword, preSharedKey}) {
    EXPECT_EQ(plaintext.find(secret), std::string::npos) << secret;
  }
  // The fixed text of a private line is looked for too, because leaving out the arguments alone
  // would not be enough for this sensitivity.
  EXPECT_EQ(plaintext.find("private line"), std::string::npos);
  EXPECT_EQ(plaintext.find("private debug line"), std::string::npos);
  // Guards against an empty or wrong plaintext, in which all the searches above would find nothing
  // and pass.
  EXPECT_NE(plaintext.find(message), std::string::npos);

  Json::Value package;
  ASSERT_TRUE(ParseJsonLenient(plaintext, package));
  const Json::Value& history = package["DiagnosticInfo"]["StatusHistory"];
  ASSERT_TRUE(history.isArray());
  std::vector<std::string> lines;
  for (const Json::Value& line : history) lines.push_back(line["message"].asString());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "plain line before the secrets"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Upstream Proxy Error: %S"), lines.end());

  // Takes in the relay's folder, where the stored envelope must not show the message in the clear.
  // The other markers are not searched for, since settings and servers may be kept on disk.
  EXPECT_EQ(FilesHolding(message), std::vector<fs::path>{});
}

// How an upload fails, and what it must leave: a result or a stop exception, and
// no package in the storage, nor its plaintext anywhere on disk.
enum class Outcome { Sent, Failed, Stopped };

struct FailureCase {
  const char* name;
  Outcome outcome;
  // Passed on as the request's second argument. It decides what a stop reason does: set
  // beforehand, it stops a connected request, while an unconnected one is still sent.
  bool connected = false;
  // Before the request.
  std::function<void(tovtest::RelayProcess&, FeedbackUpload&)> prepare = {};
  // On a thread of its own once the request is on its way.
  bool stopWhileUploading = false;
  // Applied through RelayOptions during SetUp, before the relay starts; `prepare` runs against a
  // relay that is already up.
  std::function<void(Json::Value&)> relayConfig = {};
  // A line the failure must have logged.
  std::wstring logLine = {};
};

class FeedbackFailureTest : public FeedbackUploadTest, public ::testing::WithParamInterface<FailureCase> {
 protected:
  tovtest::RelayOptions RelayOptions() override {
    tovtest::RelayOptions options;
    options.adjust = GetParam().relayConfig;
    return options;
  }
};

TEST_P(FeedbackFailureTest, EndsWithItsResultAndLeavesNothing) {
  const FailureCase& test = GetParam();
  // The same text is written out in the request below. Change both together, or the search of the
  // disk at the end would look for something that was not sent.
  const std::string message = "failure-marker-c3a9";
  FeedbackUpload upload = Upload();
  if (test.prepare) test.prepare(*relay_, upload);
  const std::wstring request = L"{\"feedback\": \"failure-marker-c3a9\", \"sendDiagnosticInfo\": true}";

  // Must outlive the stopper thread, which holds it by reference.
  const tovtest::LogLines log;
  std::thread stopper;
  if (test.stopWhileUploading) {
    stopper = std::thread([&log] {
      // The log line with the upload path is the sign that the request has begun. If it does not
      // appear within 60 s the stop reason is added all the same, so the join below cannot hang on
      // this thread.
      tovtest::WaitFor(
          [&] {
            for (const std::wstring& line : log.Lines()) {
              if (line.find(L"MakeRequestWithURLProxyOption: /tovupload/") != std::wstring::npos) return true;
            }
            return false;
          },
          60s);
      GlobalStopSignal::Shared().AddReasons(StopReason::UserDisconnect);
    });
  }
  // Stays empty when the request ends with a stop exception, which keeps that apart from a plain
  // false.
  std::optional<bool> result;
  try {
    result = SendFeedbackRequest(request, test.connected, upload);
  } catch (const StopSignal::StopException&) {
  }
  // A std::thread destroyed while joinable ends the whole process, and the checks must not run
  // while it may still add a reason.
  if (stopper.joinable()) stopper.join();

  switch (test.outcome) {
    case Outcome::Sent:
      EXPECT_EQ(result, true);
      EXPECT_EQ(Uploads(*relay_).size(), 1u);
      break;
    case Outcome::Failed:
      // An empty optional does not equal false, so a stop exception fails this check.
      EXPECT_EQ(result, false);
      EXPECT_TRUE(Uploads(*relay_).empty());
      break;
    case Outcome::Stopped:
      EXPECT_EQ(result, std::nullopt);
      EXPECT_TRUE(Uploads(*relay_).empty());
      break;
  }
  if (!test.logLine.empty()) {
    EXPECT_GE(log.Count(test.logLine), 1);
  }
  EXPECT_EQ(FilesHolding(message), std::vector<fs::path>{});
}

// Runs before the request is made, so the reasons are already set when it starts; TearDown removes
// them.
void StopNow(tovtest::RelayProcess&, FeedbackUpload&) {
  GlobalStopSignal::Shared().AddReasons(StopReason::UserDisconnect | StopReason::Exit);
}

// A relay that accepts connections (the system does that for it) and never
// answers, with time-outs short enough for a test.
void StandStill(tovtest::RelayProcess& relay, FeedbackUpload& upload) {
  relay.Process().Kill(SIGSTOP);
  upload.environment.connectTimeout = 1s;
  upload.environment.sendReceiveTimeout = 1s;
}

// "StopSignalledWhileUploadingConnected" suspends the relay but leaves the time-outs alone, so the
// request is still waiting when the stop arrives; it then returns false, while a stop set
// beforehand throws. "StorageRefuses" moves the relay's accepted prefix so that the upload path no
// longer matches it.
INSTANTIATE_TEST_SUITE_P(
    Failures, FeedbackFailureTest,
    ::testing::Values(
        FailureCase{.name = "RelayDown",
                    .outcome = Outcome::Failed,
                    .prepare = [](tovtest::RelayProcess& relay, FeedbackUpload&) { relay.Kill(); }},
        FailureCase{.name = "StorageRefuses",
                    .outcome = Outcome::Failed,
                    .relayConfig = [](Json::Value& config) { config["upload_path_prefix"] = "/elsewhere/"; },
                    .logLine = L"Bad HTTP GET request status code: 403"},
        FailureCase{.name = "TimeOut", .outcome = Outcome::Failed, .prepare = StandStill},
        FailureCase{.name = "KeyThatDoesNotLoad",
                    .outcome = Outcome::Failed,
                    .prepare = [](tovtest::RelayProcess&,
                                  FeedbackUpload& upload) { upload.encryptionKey = "bm90IGEga2V5"; }},
        FailureCase{.name = "StopAlreadySignalledWhileConnected",
                    .outcome = Outcome::Stopped,
                    .connected = true,
                    .prepare = StopNow},
        FailureCase{
            .name = "StopSignalledWhileUploadingConnected",
            .outcome = Outcome::Failed,
            .connected = true,
            .prepare = [](tovtest::RelayProcess& relay, FeedbackUpload&) { relay.Process().Kill(SIGSTOP); },
            .stopWhileUploading = true},
        FailureCase{.name = "StopSignalledWhileNotConnected", .outcome = Outcome::Sent, .prepare = StopNow}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
