// The obfuscation layer's two handshakes against each other, and its pump
// carrying bytes both ways between socketpairs, as the tunnel-core and the relay
// use them.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "helpers/tunnel-core/obfuscation_layer.h"

namespace helpertest {
namespace {

using namespace obfuscation;

constexpr const char* kKeyword = "the obfuscation keyword";

// The server's reading of a client's first flight: the padding length and the
// bytes after the padding, decrypted.
struct ServerView {
  std::optional<size_t> padding;
  std::string after;
};

ServerView ServerReads(ServerHandshake& server, const std::string& flight) {
  ServerView view;
  view.padding = server.ReadClientHeader(std::string_view(flight).substr(0, kClientHeaderBytes));
  if (view.padding) server.ReadClientPadding(flight.substr(kClientHeaderBytes, *view.padding));
  return view;
}

TEST(ObfuscationLayerTest, BothSidesAgreeOnTheStreamsAndAWrongKeywordIsNotRecognised) {
  ClientHandshake client(kKeyword);
  ServerHandshake server(kKeyword);
  const ServerView view = ServerReads(server, client.FirstFlight());
  ASSERT_TRUE(view.padding);
  EXPECT_EQ(client.FirstFlight().size(), kClientHeaderBytes + *view.padding);

  const std::string reply = server.FirstFlight();
  const std::optional<size_t> padding = client.ReadServerHeader(reply.substr(0, kHeaderBytes));
  ASSERT_TRUE(padding);
  ASSERT_EQ(reply.size(), kHeaderBytes + *padding);
  client.ReadServerPadding(reply.substr(kHeaderBytes));

  Ciphers clientSide = client.TakeCiphers();
  Ciphers serverSide = server.TakeCiphers();
  for (const std::string& text :
       {std::string("SSH-2.0-first\r\n"), std::string(70000, 'x'), std::string("last")}) {
    std::string up = text;
    clientSide.send.Apply(up);
    EXPECT_NE(up, text);
    serverSide.receive.Apply(up);
    EXPECT_EQ(up, text);
    std::string down = text;
    serverSide.send.Apply(down);
    clientSide.receive.Apply(down);
    EXPECT_EQ(down, text);
  }

  ClientHandshake stranger("another keyword");
  ServerHandshake wrong(kKeyword);
  EXPECT_FALSE(ServerReads(wrong, stranger.FirstFlight()).padding);
  ServerHandshake probed(kKeyword);
  EXPECT_FALSE(ServerReads(probed, RandomBytes(kClientHeaderBytes + 100)).padding);
  // A client also refuses a server that does not hold the keyword.
  ClientHandshake misled(kKeyword);
  ServerHandshake impostor("another keyword");
  ServerReads(impostor, misled.FirstFlight());
  EXPECT_FALSE(misled.ReadServerHeader(impostor.FirstFlight().substr(0, kHeaderBytes)));
}

TEST(ObfuscationLayerTest, FirstFlightsDifferInSizeAndBytesAndShowNoBanner) {
  std::set<size_t> clientSizes;
  std::set<size_t> serverSizes;
  std::set<std::string> openings;
  for (int i = 0; i < 40; ++i) {
    ClientHandshake client(kKeyword);
    ServerHandshake server(kKeyword);
    ServerReads(server, client.FirstFlight());
    clientSizes.insert(client.FirstFlight().size());
    const std::string reply = server.FirstFlight();
    serverSizes.insert(reply.size());
    openings.insert(client.FirstFlight().substr(0, 4));
    EXPECT_EQ(client.FirstFlight().find("SSH-"), std::string::npos);
    EXPECT_LE(client.FirstFlight().size(), kClientHeaderBytes + kMaxPadding);
    EXPECT_LE(reply.size(), kHeaderBytes + kMaxPadding);
  }
  // Forty draws from 4097 lengths: a repeat or two at most, never a fixed size.
  EXPECT_GT(clientSizes.size(), 30u);
  EXPECT_GT(serverSizes.size(), 30u);
  EXPECT_EQ(openings.size(), 40u);
}

TEST(ObfuscationLayerTest, RandomNumbersCoverTheirRange) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    const uint32_t value = RandomUpTo(3);
    ASSERT_LE(value, 3u);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(RandomUpTo(0), 0u);
}

// Two pumps back to back, as client and relay: what goes in at one plain end
// comes out whole at the other, both ways; closing one plain end ends both
// pumps and the far plain end sees the end.
TEST(ObfuscationLayerTest, PumpsCarryBytesBothWaysAndEndWithEitherSide) {
  int clientPlain[2], wire[2], serverPlain[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, clientPlain), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, wire), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, serverPlain), 0);
  ClientHandshake client(kKeyword);
  ServerHandshake server(kKeyword);
  ServerReads(server, client.FirstFlight());
  const std::string reply = server.FirstFlight();
  client.ReadServerHeader(reply.substr(0, kHeaderBytes));
  client.ReadServerPadding(reply.substr(kHeaderBytes));
  std::thread clientPump([&, ciphers = client.TakeCiphers()]() mutable {
    Pump(clientPlain[1], wire[0], std::move(ciphers), -1);
  });
  std::thread serverPump([&, ciphers = server.TakeCiphers()]() mutable {
    Pump(serverPlain[1], wire[1], std::move(ciphers), -1);
  });

  // Both ways at once, each far larger than the sockets' buffers, so that
  // either lane must wait for room while the other keeps moving.
  const auto pattern = [](size_t size, int step) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * step + i / 251);
    return bytes;
  };
  const std::string up = pattern(3 * 1024 * 1024, 7);
  const std::string down = "SSH-2.0-answer\r\n" + pattern(2 * 1024 * 1024, 13);
  const auto writeAll = [](int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  };
  std::thread upWriter([&] { writeAll(clientPlain[0], up); });
  std::thread downWriter([&] { writeAll(serverPlain[0], down); });
  std::string received;
  char buffer[65536];
  while (received.size() < up.size()) {
    const ssize_t n = ::recv(serverPlain[0], buffer, sizeof(buffer), 0);
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<size_t>(n));
  }
  upWriter.join();
  EXPECT_TRUE(received == up);
  std::string answer(down.size(), '\0');
  ASSERT_EQ(::recv(clientPlain[0], answer.data(), answer.size(), MSG_WAITALL),
            static_cast<ssize_t>(answer.size()));
  downWriter.join();
  EXPECT_TRUE(answer == down);

  ::close(clientPlain[0]);
  clientPump.join();
  serverPump.join();
  // The far plain end sees the end too.
  EXPECT_EQ(::recv(serverPlain[0], buffer, sizeof(buffer), 0), 0);
  ::close(serverPlain[0]);
}

}  // namespace
}  // namespace helpertest
