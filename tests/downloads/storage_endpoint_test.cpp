#include "downloads/storage_endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoding/encoding.h"

namespace coretest {
namespace {

TEST(StorageEndpointTest, APortFollowsTheHostAfterItsOnlyColon) {
  struct Case {
    std::string text;
    std::wstring host;
    int port;
  };
  const std::vector<Case> cases = {
      {"s3.example.invalid", L"s3.example.invalid", 443},
      {"127.0.0.1:8443", L"127.0.0.1", 8443},
      {"storage:1", L"storage", 1},
      {"storage:65535", L"storage", 65535},
      // Not a port: the whole text is the host, which then fails to resolve.
      {"storage:0", L"storage:0", 443},
      {"storage:65536", L"storage:65536", 443},
      {"storage:", L"storage:", 443},
      {"storage:44x", L"storage:44x", 443},
      {"storage:-1", L"storage:-1", 443},
      // IPv6 addresses have more than one colon and no port.
      {"::1", L"::1", 443},
      {"fe80::1:8443", L"fe80::1:8443", 443},
  };
  for (const Case& c : cases) {
    const StorageEndpoint endpoint = ParseStorageHost(c.text);
    EXPECT_EQ(endpoint.host, c.host) << c.text;
    EXPECT_EQ(endpoint.port, c.port) << c.text;
    EXPECT_TRUE(endpoint.certificate.empty()) << c.text;
  }
}

}  // namespace
}  // namespace coretest
