#include "transports/leak_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A server's answer that is no usable answer leaves the check without a verdict
// on that proxy; it never ends the check.
TEST(LeakCheckAnswerTest, ReadsTheServersAnswerAndRefusesWhatIsNoUsableAnswer) {
  const std::optional<LeakCheckSighting> sighting =
      ReadLeakCheckAnswer(R"({"address":"192.0.2.7","tunneled":true,"requested_host":"localhost"})");
  ASSERT_TRUE(sighting.has_value());
  EXPECT_EQ(sighting->address, L"192.0.2.7");
  EXPECT_TRUE(sighting->tunneled);
  EXPECT_EQ(sighting->requestedHost, L"localhost");

  const std::vector<std::string> unusable = {
      "",
      "not json",
      "[true]",
      R"({"address":"192.0.2.7"})",
      R"({"tunneled":"yes"})",
      R"({"address":{"ip":"192.0.2.7"},"tunneled":false})",
      R"({"tunneled":true,"requested_host":["localhost"]})",
      "{\"address\":\"\xff\xfe\",\"tunneled\":false}",
      "{\"tunneled\":true,\"requested_host\":\"local\xc3\"}",
  };
  for (const std::string& body : unusable) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(ReadLeakCheckAnswer(body).has_value());
  }
  EXPECT_TRUE(ReadLeakCheckAnswer(R"({"tunneled":false})").has_value());
}

}  // namespace
