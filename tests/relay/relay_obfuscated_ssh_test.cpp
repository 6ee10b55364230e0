// The relay's obfuscated SSH endpoint as the wire sees it: a client with the
// keyword reaches the SSH endpoint behind it with nothing plain on the wire, and
// every stranger (wrong keyword, random bytes, a replayed first flight, a few
// bytes, none) is answered by silence and a close after the random delay.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>

#include "helpers/tunnel-core/obfuscation_layer.h"
#include "tests/support/relay_process.h"

namespace relaytest {
namespace {

using Clock = std::chrono::steady_clock;
using tovtest::RelayOptions;
using tovtest::RelayProcess;

constexpr const char* kKeyword = "relay obfuscation keyword";
constexpr int kLeastHold = 300;
constexpr int kMostHold = 900;

RelayOptions ObfuscatedRelay() {
  RelayOptions options;
  options.obfuscatedKeyword = kKeyword;
  options.probeCloseMilliseconds = {kLeastHold, kMostHold};
  return options;
}

// A blocking connection to the port on 127.0.0.1; closed with the object.
class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd_); }

  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return bytes.empty() || ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Exactly that many bytes, or nullopt when the relay ends first or is silent
  // for ten seconds.
  std::optional<std::string> Receive(size_t count) {
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < count) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 10000) != 1) return std::nullopt;
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof(buffer), count - bytes.size()), 0);
      if (n <= 0) return std::nullopt;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
  }
  // What arrives until the relay closes (or 10 seconds pass: nullopt).
  std::optional<std::string> ReceiveUntilClosed() {
    std::string bytes;
    char buffer[4096];
    for (;;) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 10000) != 1) return std::nullopt;
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return bytes;
      bytes.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(RelayObfuscatedSshTest, AClientWithTheKeywordReachesSshAndNothingPlainCrossesTheWire) {
  RelayProcess relay(ObfuscatedRelay());
  ASSERT_GT(relay.ObfuscatedSshPort(), 0) << relay.Output();
  std::set<size_t> paddings;
  for (int i = 0; i < 8; ++i) {
    Connection connection(relay.ObfuscatedSshPort());
    ASSERT_TRUE(connection.Connected());
    obfuscation::ClientHandshake client(kKeyword);
    ASSERT_TRUE(connection.Send(client.FirstFlight()));
    const std::optional<std::string> header = connection.Receive(obfuscation::kHeaderBytes);
    ASSERT_TRUE(header) << relay.Output();
    const std::optional<size_t> padding = client.ReadServerHeader(*header);
    ASSERT_TRUE(padding);
    paddings.insert(*padding);
    const std::optional<std::string> skipped = connection.Receive(*padding);
    ASSERT_TRUE(skipped);
    client.ReadServerPadding(*skipped);
    // The SSH endpoint's banner, which the wire carries encrypted.
    std::optional<std::string> banner = connection.Receive(8);
    ASSERT_TRUE(banner);
    EXPECT_NE(banner->substr(0, 4), "SSH-");
    obfuscation::Ciphers ciphers = client.TakeCiphers();
    ciphers.receive.Apply(*banner);
    EXPECT_EQ(*banner, "SSH-2.0-");
  }
  EXPECT_GT(paddings.size(), 5u);
}

TEST(RelayObfuscatedSshTest, StrangersGetSilenceThenACloseAfterTheDelay) {
  RelayProcess relay(ObfuscatedRelay());
  ASSERT_GT(relay.ObfuscatedSshPort(), 0) << relay.Output();
  // A first flight that worked once, as a censor could record it.
  obfuscation::ClientHandshake recorded(kKeyword);
  {
    Connection genuine(relay.ObfuscatedSshPort());
    ASSERT_TRUE(genuine.Send(recorded.FirstFlight()));
    ASSERT_TRUE(genuine.Receive(obfuscation::kHeaderBytes));
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"a wrong keyword", obfuscation::ClientHandshake("some other keyword").FirstFlight()},
      {"random bytes", obfuscation::RandomBytes(3000)},
      {"a replayed first flight", recorded.FirstFlight()},
      {"an SSH client's banner", "SSH-2.0-OpenSSH_9.2\r\n"},
      {"nothing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(relay.ObfuscatedSshPort());
    ASSERT_TRUE(connection.Connected());
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(connection.Send(c.bytes));
    const std::optional<std::string> answer = connection.ReceiveUntilClosed();
    ASSERT_TRUE(answer) << "the relay did not close the connection";
    EXPECT_EQ(*answer, "");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kLeastHold));
  }
}

}  // namespace
}  // namespace relaytest
