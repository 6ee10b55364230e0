// The pin check in real TLS handshakes with a server on loopback: only the exact
// pinned leaf gets through, and a refused server never sees a request byte.

#include "common/certificate_pin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "encoding/encoding.h"
#include "tests/net/test_certificate.h"
#include "tests/net/test_https_server.h"

namespace {

using nettest::TestCertificate;
using nettest::TestHttpsServer;

// All three start false, so a step that is never reached reads as not having happened.
struct Outcome {
  bool decoded = false;
  bool handshakeCompleted = false;
  bool mismatchSeen = false;
};

// A plain OpenSSL client holding the pin: connects, shakes hands and, when that
// completes, sends one request and reads the answer.
Outcome HandshakeWithPin(int port, const std::string& base64Pin) {
  Outcome outcome;
  // Declared before the context and the SSL object, so it is destroyed after both.
  CertificatePin pin;
  outcome.decoded = pin.Decode(base64Pin);
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                                  &SSL_CTX_free);
  // Must come before SSL_new, which copies the context's settings into the new connection. It runs
  // even when Decode failed, because the caller expects such a pin to refuse the server and report
  // a mismatch.
  pin.InstallOn(context.get());
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
  SSL_set_fd(ssl.get(), fd);
  outcome.handshakeCompleted = SSL_connect(ssl.get()) == 1;
  if (outcome.handshakeCompleted) {
    const std::string request = "GET /empty HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    char buffer[4096];
    // Reads until the stream ends or fails, so the answer has been taken in before the caller
    // counts requests.
    while (SSL_read(ssl.get(), buffer, sizeof(buffer)) > 0) {
    }
  }
  // SSL_set_fd leaves ownership of the descriptor with the caller, so SSL_free would not close it.
  close(fd);
  outcome.mismatchSeen = pin.MismatchSeen();
  return outcome;
}

TEST(CertificatePinTest, OnlyTheExactPinnedLeafCompletesAHandshake) {
  const TestCertificate served = TestCertificate::Make("127.0.0.1");
  // Made for the same host name as the served one, so the name cannot tell the two apart.
  const TestCertificate other = TestCertificate::Make("127.0.0.1");
  const TestCertificate expired =
      TestCertificate::Make("127.0.0.1", std::chrono::hours(-48), std::chrono::hours(-24));
  const std::string der = served.Der();
  // Flipping the lowest bit of the middle byte keeps the length, so this pin tests the comparison
  // of content alone.
  std::string oneByteDifferent = der;
  oneByteDifferent[oneByteDifferent.size() / 2] ^= 0x01;

  struct Case {
    const char* name;
    const TestCertificate& served;
    std::string pin;
    bool decodes;
    bool accepted;
  };
  // The short and the long pin agree with the certificate up to the shorter length, so a
  // comparison that ignored length would let them through.
  const Case cases[] = {
      {"the exact certificate", served, served.Base64(), true, true},
      {"expired but pinned", expired, expired.Base64(), true, true},
      {"one byte different", served, Base64Encode(oneByteDifferent), true, false},
      {"one byte short", served, Base64Encode(der.substr(0, der.size() - 1)), true, false},
      {"one byte longer", served, Base64Encode(der + '\0'), true, false},
      {"another certificate", served, other.Base64(), true, false},
      {"a pin that is not base64", served, "%%not base64%%", false, false},
      {"an empty pin", served, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case starts the request count at zero.
    TestHttpsServer server(c.served);
    const Outcome outcome = HandshakeWithPin(server.Port(), c.pin);
    EXPECT_EQ(outcome.decoded, c.decodes);
    EXPECT_EQ(outcome.handshakeCompleted, c.accepted);
    // A pin that did not decode counts as a mismatch too, not only one that decoded to other
    // bytes.
    EXPECT_EQ(outcome.mismatchSeen, !c.accepted);
    EXPECT_EQ(server.Requests().size(), c.accepted ? 1u : 0u);
  }
}

}  // namespace
