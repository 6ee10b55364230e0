// The generator checks every channel file against the forms of the build values,
// so that a faulty channel fails the build instead of the client.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"
#include "tests/support/test_paths.h"

namespace {

const std::filesystem::path kChannels = TOV_CHANNELS_DIR;

// The generator's exit status on the channel file, in check-only mode.
int CheckChannel(const std::filesystem::path& channel) {
  // One fixed log file in the sandbox, overwritten by each call.
  std::filesystem::path output = tovtest::SandboxRoot() / "generator.out";
  // The single quotes keep paths with spaces in one argument, so no path may itself contain a
  // single quote. CMake needs the -D definitions before -P, or the script would not see them.
  std::string command = std::string("'") + TOV_CMAKE_COMMAND +
                        "' -DCHECK_ONLY=ON '-DCHANNEL_FILE=" + channel.string() + "' -P '" + TOV_GENERATOR +
                        "' >'" + output.string() + "' 2>&1";
  // Compare the result with zero only: on POSIX systems std::system gives a wait status, in which
  // exit code 1 appears as 256.
  int status = std::system(command.c_str());
  std::ifstream log(output);
  // Inserting an empty rdbuf sets failbit on the receiving stream. The detour through a
  // stringstream keeps that off std::cout, which would otherwise drop later output.
  std::stringstream text;
  text << log.rdbuf();
  std::cout << text.str();
  return status;
}

// A parse error is recorded without ending the test, since ASSERT_ macros need a function that
// returns void; the caller then goes on with whatever was read.
Json::Value ReadChannel(const std::filesystem::path& path) {
  std::ifstream file(path);
  Json::Value channel;
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), file, &channel, &errors)) << errors;
  return channel;
}

// Also the counterpart of the refusals below: a generator that failed on everything would pass
// those, but not this.
TEST(BuildValuesGenerator, AcceptsEveryChannelOfTheTree) {
  for (const char* name : {"dev", "test", "demo"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CheckChannel(kChannels / (std::string(name) + ".json")), 0);
  }
}

// Each case changes one member of the accepted dev channel, so a refusal points to that member.
// Just the non-zero status is checked; the reason is in the echoed output.
TEST(BuildValuesGenerator, RefusesValuesOfTheWrongForm) {
  struct Case {
    const char* what;
    const char* member;
    const char* valueJson;  // null removes the member
  };
  // Values are given as JSON text so that a row can have the wrong type as well as the wrong
  // content: CLIENT_VERSION is once the text "1.0" and once the number 1. The \n in the server
  // list row is a JSON escape that the parser turns into a real line feed.
  const std::vector<Case> cases = {
      {"lower-case id", "PROPAGATION_CHANNEL_ID", R"("ea34a9a35ad9731e")"},
      {"short id", "SPONSOR_ID", R"("EA34A9A35AD9731")"},
      {"dotted version", "CLIENT_VERSION", R"("1.0")"},
      {"upper-case server list", "BUILTIN_SERVER_LIST", R"("0A1B")"},
      {"trailing line feed in server list", "BUILTIN_SERVER_LIST", R"("0a1b\n")"},
      {"host with scheme", "STORAGE_HOST", R"("https://s3.example.invalid")"},
      {"wrong list path", "SERVER_LIST_FETCH_PATH", R"("/x/server_list")"},
      {"relative upgrade path", "UPGRADE_FETCH_PATH", R"("x/tovrane3.exe.upgrade")"},
      {"routes without region", "ROUTES_URL_FORMAT", R"("https://r.invalid/x.route.zlib.json")"},
      {"routes with two regions", "ROUTES_URL_FORMAT", R"("https://r.invalid/%s/%s.route.zlib.json")"},
      {"routes with another conversion", "ROUTES_URL_FORMAT", R"("https://r.invalid/%d%s.route.zlib.json")"},
      {"plain http page", "FAQ_PAGE_URL", R"("http://example.invalid/")"},
      {"address without @", "NEW_VERSION_EMAIL", R"("nobody")"},
      {"key that is not Base64", "ROUTES_SIGNING_KEY", R"("not a key")"},
      {"unpadded key", "UPGRADE_SIGNING_KEY", R"("MAA")"},
      {"number for a text", "CLIENT_VERSION", "1"},
      {"control character", "FEEDBACK_HEADERS", R"("a\u0001b")"},
      {"empty URL array", "OSL_ROOT_URLS", "[]"},
      {"URL array as text", "OSL_ROOT_URLS", R"("[]")"},
      {"URL object missing SkipVerify", "UPGRADE_FETCH_URLS",
       R"([{"URL":"https://u.invalid/","OnlyAfterAttempts":0}])"},
      {"URL object with a fourth member", "UPGRADE_FETCH_URLS",
       R"([{"URL":"https://u.invalid/","OnlyAfterAttempts":0,"SkipVerify":false,"X":1}])"},
      {"SkipVerify as text", "UPGRADE_FETCH_URLS",
       R"([{"URL":"https://u.invalid/","OnlyAfterAttempts":0,"SkipVerify":"false"}])"},
      {"negative attempts", "UPGRADE_FETCH_URLS",
       R"([{"URL":"https://u.invalid/","OnlyAfterAttempts":-1,"SkipVerify":false}])"},
      {"http URL in array", "SERVER_LIST_FETCH_URLS",
       R"([{"URL":"http://u.invalid/","OnlyAfterAttempts":0,"SkipVerify":false}])"},
      {"unknown member", "SERVER_LIST_URLS", R"("typo")"},
      {"missing member", "PRIVACY_PAGE_URL", nullptr},
  };
  const Json::Value base = ReadChannel(kChannels / "dev.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that changes do not add up.
    Json::Value channel = base;
    if (c.valueJson) {
      std::istringstream stream(c.valueJson);
      std::string errors;
      // The parser writes straight into the member. operator[] creates a member that does not
      // exist yet, which is how the "unknown member" row adds its key.
      ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &channel[c.member], &errors));
    } else {
      channel.removeMember(c.member);
    }
    std::filesystem::path path = tovtest::SandboxRoot() / "channel.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the generator reads it.
    std::ofstream(path) << Json::writeString(Json::StreamWriterBuilder(), channel);
    EXPECT_NE(CheckChannel(path), 0);
  }
}

}  // namespace
