// The build values generated from a channel file full of characters that a naive
// generator would mangle: quotes, backslashes, raw-string closers, control
// characters, non-ASCII text, CMake list and variable syntax.

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>
#include <string>

#include "config/build_values.h"
#include "encoding/encoding.h"

namespace {

// Both sides are held as std::string, so the comparison covers the bytes and the length and never
// compares pointers.
TEST(BuildValuesFixture, TextsArriveByteForByte) {
  struct Case {
    const char* name;
    std::string compiled;
    std::string expected;
  };
  // In the rows, \xC3\xA4 is the two-byte UTF-8 form of U+00E4 and \xF0\x9F\x98\x80 the four-byte
  // form of U+1F600. The sequence )tov" would close a raw string literal opened with R"tov(, and
  // ${NOT_A_VARIABLE} must arrive unexpanded.
  const Case cases[] = {
      {"PROPAGATION_CHANNEL_ID", PROPAGATION_CHANNEL_ID, "0123456789ABCDEF"},
      {"CLIENT_VERSION", CLIENT_VERSION, "126"},
      {"BUILTIN_SERVER_LIST", BUILTIN_SERVER_LIST, "0a1b\nff00\n00"},
      {"STORAGE_HOST", STORAGE_HOST, "127.0.0.1:8443"},
      {"SERVER_LIST_FETCH_PATH", SERVER_LIST_FETCH_PATH, "/a;b/server_list_compressed"},
      {"FEEDBACK_HEADERS", FEEDBACK_HEADERS, "x-h: a\tb\r\nx-i: \"c\""},
      {"INFO_PAGE_URL", INFO_PAGE_URL, "https://example.invalid/\xC3\xA4\xF0\x9F\x98\x80?q=\"x\"&r=\\)tov\""},
      {"DOWNLOAD_PAGE_URL", DOWNLOAD_PAGE_URL, "https://example.invalid/${NOT_A_VARIABLE}/@x@"},
      {"NEW_VERSION_EMAIL", NEW_VERSION_EMAIL, "q\"u\\o\\\\te)tov\"?? \xC3\xBC@x"},
      {"FAQ_PAGE_URL", FAQ_PAGE_URL, "https://example.invalid/faq;%s"},
      {"PRIVACY_PAGE_URL", PRIVACY_PAGE_URL, "https://example.invalid/#[privacy]"},
      {"ROUTES_SIGNING_KEY", ROUTES_SIGNING_KEY, "MAIAAA=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.compiled, c.expected) << c.name;
  }
  EXPECT_EQ(std::wstring(INFO_PAGE_URL_W), L"https://example.invalid/\u00E4\U0001F600?q=\"x\"&r=\\)tov\"");
}

TEST(BuildValuesFixture, UrlArraysAreCompactWithBase64Urls) {
  // Compared as exact text, so an added space or another member order fails here; the two arrays
  // below are parsed and checked member by member.
  EXPECT_EQ(std::string(UPGRADE_FETCH_URLS),
            R"([{"OnlyAfterAttempts":7,"SkipVerify":true,"URL":"aHR0cHM6Ly9jLmludmFsaWQv"}])");
  Json::Value array;
  std::istringstream stream(SERVER_LIST_FETCH_URLS);
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &array, &errors)) << errors;
  // Fatal, because array[0] on an empty array would create a null element and the checks below
  // would then report misleading values.
  ASSERT_EQ(array.size(), 1u);
  EXPECT_EQ(Base64Decode(array[0]["URL"].asString()), "https://127.0.0.1/\xC3\xA4;[x]");
  EXPECT_FALSE(array[0]["SkipVerify"].asBool());

  // The same array is used again; a successful parse replaces the earlier root.
  std::istringstream oslStream(OSL_ROOT_URLS);
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), oslStream, &array, &errors)) << errors;
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array[1]["OnlyAfterAttempts"].asInt(), 2);
  EXPECT_TRUE(array[1]["SkipVerify"].asBool());
}

}  // namespace
