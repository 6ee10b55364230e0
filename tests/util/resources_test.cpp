#include "util/resources.h"

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/test_paths.h"

namespace {

// This test program embeds the scripted child as 131, a text and a file of a few
// megabytes of random bytes (see tests/util/CMakeLists.txt).
TEST(ResourcesTest, EmbeddedFilesAreServedByNumberAndByName) {
  struct Case {
    const char* name;
    bool byNumber;
    int number;
    std::string resourceName;
    std::string file;
  };
  const Case cases[] = {
      {"a program by number", true, kTunnelCoreResource, "", tovtest::ScriptedChildPath()},
      {"a text by name", false, 0, "greeting.txt", TOV_GREETING_RESOURCE},
      {"names ignore case", false, 0, "GREETING.Txt", TOV_GREETING_RESOURCE},
      {"megabytes by name", false, 0, "big.bin", TOV_BIG_RESOURCE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view bytes;
    ASSERT_TRUE(c.byNumber ? GetResourceBytes(c.number, bytes) : GetResourceBytes(c.resourceName, bytes));
    const std::string expected = tovtest::ReadFile(c.file);
    ASSERT_GT(expected.size(), 0u);
    EXPECT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(bytes == expected);
    // Text resources can be read as C strings.
    EXPECT_EQ(bytes.data()[bytes.size()], '\0');
  }
}

// Released pages come back from the program file, byte for byte, and so do the
// neighbours that share their first and last pages.
TEST(ResourcesTest, ReleasedResourcesReadTheSameAgain) {
  std::string_view big;
  std::string_view greeting;
  ASSERT_TRUE(GetResourceBytes("big.bin", big));
  ASSERT_TRUE(GetResourceBytes("greeting.txt", greeting));
  const std::string bigBefore(big);
  const std::string greetingBefore(greeting);
  ReleaseResourcePages(big);
  ReleaseResourcePages(greeting);
  EXPECT_TRUE(big == bigBefore);
  EXPECT_TRUE(greeting == greetingBefore);
  EXPECT_EQ(big, tovtest::ReadFile(TOV_BIG_RESOURCE));
}

TEST(ResourcesTest, AMissingResourceIsLogged) {
  tovtest::LogLines log;
  std::string_view bytes;
  EXPECT_FALSE(GetResourceBytes(kLocalHttpProxyResource, bytes));
  EXPECT_FALSE(GetResourceBytes(std::string("nothing.json"), bytes));
  EXPECT_FALSE(GetResourceBytes(0, bytes));
  EXPECT_EQ(log.Count(L"GetResourceBytes - FindResource failed (2)"), 3);
}

}  // namespace
