// The request log keeps every secret out of its lines.

#include "relay/request_log.h"

#include <gtest/gtest.h>

namespace {

TEST(MaskSecretsTest, MasksTheValueOfEverySecretParameterAndNothingElse) {
  struct Case {
    const char* target;
    const char* masked;
  };
  const Case cases[] = {
      {"/handshake", "/handshake"},
      {"/handshake?", "/handshake?"},
      {"/h?server_secret=S", "/h?server_secret=[masked]"},
      {"/h?a=1&server_secret=S&b=2", "/h?a=1&server_secret=[masked]&b=2"},
      {"/h?server_secret=S&server_secret=T", "/h?server_secret=[masked]&server_secret=[masked]"},
      {"/h?server%5Fsecret=S", "/h?server%5Fsecret=[masked]"},
      {"/h?server_secret=", "/h?server_secret=[masked]"},
      {"/h?server_secret_hint=x&xserver_secret=y", "/h?server_secret_hint=x&xserver_secret=y"},
      {"/h?server_secret", "/h?server_secret"},
      {"/h?a=1&&b=2", "/h?a=1&&b=2"},
      // Spellings the relay's HTTP server reads as the secret too.
      {"/h?=server_secret=S", "/h?=[masked]"},
      {"/h?\tserver_secret=S", "/h?\tserver_secret=[masked]"},
      {"/h?server_secret\t=S", "/h?server_secret\t=[masked]"},
      {"/h?server%u005Fsecret=S", "/h?server%u005Fsecret=[masked]"},
      {"/h??server_secret=S", "/h??server_secret=[masked]"},
      {"?x?server_secret=S", "?x?server_secret=[masked]"},
      {"/h?a=1?server_secret=S&b=2", "/h?a=1?server_secret=[masked]&b=2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskSecrets(c.target), c.masked) << c.target;
  }
}

// A request that failed authentication may carry the secret under a name or
// with a separator the API does not read as the secret's.
TEST(MaskSecretsTest, MasksEveryValueOfARequestThatDidNotAuthenticate) {
  struct Case {
    const char* target;
    const char* masked;
  };
  const Case cases[] = {
      {"/handshake", "/handshake"},
      {"/handshake?", "/handshake?"},
      {"/h?server_secret=S", "/h?server_secret=[masked]"},
      {"/h?a=1;server_secret=S&b=2", "/h?a=[masked]&b=[masked]"},
      {"/h?Server_Secret=S", "/h?Server_Secret=[masked]"},
      {"/h?server+secret=S&server_secret%00=S", "/h?server+secret=[masked]&server_secret%00=[masked]"},
      {"/h?S&a=1&&b==2", "/h?[masked]&a=[masked]&&b=[masked]"},
      {"/h?a=b?server_secret=S", "/h?a=[masked]?server_secret=[masked]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskQueryValues(c.target), c.masked) << c.target;
  }
}

}  // namespace
