// The configuration file as the client writes it, and as it must never break
// the program when it is wrong.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "helpers/tunnel-core/core_config.h"

namespace tunnelcore {
namespace {

TEST(CoreConfigTest, ReadsTheMembersItActsOnAndIgnoresTheRest) {
  const CoreConfig config = ParseCoreConfig(
      R"({"ClientPlatform":"Windows","ClientVersion":"126","DataStoreDirectory":"/data/T",)"
      R"("DeviceRegion":"CA","EgressRegion":"US","EmitDiagnosticNotices":true,)"
      R"("LocalHttpProxyPort":8080,"LocalSocksProxyPort":1080,"PropagationChannelId":"0123",)"
      R"("RemoteServerListURLs":[{"URL":"aHR0cHM6Ly9h","OnlyAfterAttempts":0,"SkipVerify":false}],)"
      R"("SponsorId":"4567","UpstreamProxyUrl":"http://u:p@proxy:3128","UseIndistinguishableTLS":true,)"
      R"("TunnelConnectTimeoutSeconds":0,"EstablishTunnelTimeoutSeconds":20,"DisableApi":true})"
      "\n");
  EXPECT_FALSE(config.targetServerEntry.has_value());
  EXPECT_EQ(config.egressRegion, "US");
  EXPECT_EQ(config.localHttpProxyPort, 8080);
  EXPECT_EQ(config.localSocksProxyPort, 1080);
  EXPECT_EQ(config.upstreamProxyUrl, "http://u:p@proxy:3128");
  EXPECT_EQ(config.dataStoreDirectory, "/data/T");
  EXPECT_EQ(config.establishTunnelTimeout, std::chrono::seconds(20));
  EXPECT_TRUE(config.disableApi);
  EXPECT_EQ(config.clientVersion, "126");
  EXPECT_EQ(config.propagationChannelId, "0123");
  EXPECT_EQ(config.sponsorId, "4567");
  EXPECT_EQ(config.tunnelConnectTimeout, std::chrono::seconds(0));
  EXPECT_EQ(config.portForwardDialTimeout, std::chrono::seconds(30));
}

TEST(CoreConfigTest, AnEmptyTargetEntryIsPresentAndEmpty) {
  const CoreConfig config = ParseCoreConfig(R"({"TargetServerEntry":"","DisableApi":true})");
  ASSERT_TRUE(config.targetServerEntry.has_value());
  EXPECT_TRUE(config.targetServerEntry->empty());
  EXPECT_EQ(config.localHttpProxyPort, 0);
}

TEST(CoreConfigTest, WrongConfigurationsNameWhatIsWrong) {
  struct Case {
    const char* name;
    std::string text;
    std::string complaint;
  };
  const Case cases[] = {
      {"not JSON", "{\"LocalHttpProxyPort\": ", "not JSON"},
      {"not an object", "[1, 2]", "not a JSON object"},
      {"a port as text", R"({"LocalHttpProxyPort":"8080"})", "\"LocalHttpProxyPort\" must be an integer"},
      {"a port out of range", R"({"LocalSocksProxyPort":70000})",
       "\"LocalSocksProxyPort\" must be from 0 to 65535"},
      {"a negative port", R"({"LocalSocksProxyPort":-1})", "\"LocalSocksProxyPort\" must be from 0 to 65535"},
      {"a fractional port", R"({"LocalHttpProxyPort":80.5})", "\"LocalHttpProxyPort\" must be an integer"},
      {"a huge time-out", R"({"EstablishTunnelTimeoutSeconds":1e30})", "\"EstablishTunnelTimeoutSeconds\""},
      {"a flag as text", R"({"DisableApi":"yes"})", "\"DisableApi\" must be true or false"},
      {"an entry as a number", R"({"TargetServerEntry":5})", "\"TargetServerEntry\" must be a string"},
      {"a region as an object", R"({"EgressRegion":{}})", "\"EgressRegion\" must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParseCoreConfig(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.complaint), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace tunnelcore
