// The owner of a proxy port's client, told by the kernel, and the ports that
// serve only their own user: clients are real child processes that take
// another user's identity (these tests need root, as CI runs them) and connect
// over loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "helpers/proxy-engine/peer_owner.h"
#include "tests/helpers/proxy-engine/proxy_test_support.h"
#include "tests/support/wait_for.h"

namespace proxyengine {
namespace {

using helpertest::EngineOnThread;
using helpertest::Origin;

constexpr uid_t kNobody = 65534;

// What the child does, as the user `uid`: connects to the port on 127.0.0.1
// (over IPv6 as a mapped address when `ipv6Mapped`), sends the request and,
// with `readAnswer`, reads until the connection ends; otherwise it closes at
// once and answers with its own port (two bytes in network order).
struct ClientRun {
  uid_t uid = 0;
  bool ipv6Mapped = false;
  int port = 0;
  std::string request;
  bool readAnswer = true;
};

// Runs in the child of a fork in a process with threads: system calls only,
// no allocation. The answer goes back through `output`.
[[noreturn]] void BeClient(const ClientRun& run, int output) {
  if (syscall(SYS_setresgid, run.uid, run.uid, run.uid) != 0 ||
      syscall(SYS_setresuid, run.uid, run.uid, run.uid) != 0) {
    _exit(10);
  }
  const int fd = ::socket(run.ipv6Mapped ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(run.port));
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = v4.sin_port;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
  const bool connected = run.ipv6Mapped ? ::connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof(v6)) == 0
                                        : ::connect(fd, reinterpret_cast<sockaddr*>(&v4), sizeof(v4)) == 0;
  if (!connected) _exit(11);
  if (::send(fd, run.request.data(), run.request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(run.request.size())) {
    _exit(12);
  }
  if (!run.readAnswer) {
    // Its port instead, so that the parent can follow what the kernel keeps of
    // the socket. The port lies at the same place in both families' addresses.
    sockaddr_in6 local{};
    socklen_t length = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    _exit(::write(output, &local.sin6_port, sizeof(local.sin6_port)) == sizeof(local.sin6_port) ? 0 : 14);
  }
  const timeval patience{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    // A reset is an end as good as any: the client was refused.
    if (got < 0 && errno != ECONNRESET) _exit(13);
    if (got <= 0) _exit(0);
    if (::write(output, chunk, static_cast<size_t>(got)) != got) _exit(14);
  }
}

// Starts the child; its answer, or nullopt (with the reason in `failure`) when
// it could not do its part.
std::optional<std::string> RunClient(const ClientRun& run, std::string& failure) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) BeClient(run, ends[1]);
  ::close(ends[1]);
  std::string answer;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = ::read(ends[0], chunk, sizeof(chunk))) > 0) answer.append(chunk, static_cast<size_t>(got));
  ::close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return answer;
  failure = "the client ended with status " + std::to_string(status);
  return std::nullopt;
}

std::string SocksRequestFor(int originPort) {
  std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  request += static_cast<char>(originPort >> 8);
  request += static_cast<char>(originPort & 0xFF);
  return request + "GET /small HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
}

std::string HttpRequestFor(int originPort) {
  const std::string authority = "127.0.0.1:" + std::to_string(originPort);
  return "GET http://" + authority + "/small HTTP/1.1\r\nHost: " + authority +
         "\r\nConnection: close\r\n\r\n";
}

// True when what is left of the closed socket of this port is the kernel's
// small stand-in for TIME_WAIT, which /proc/net/tcp shows, as the socket
// diagnostics do, with root for its owner and no inode.
bool LeftInTimeWait(uint16_t port) {
  char wanted[8];
  std::snprintf(wanted, sizeof(wanted), ":%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
      return uid == "0" && inode == "0";
  }
  return false;
}

class PeerOwnerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "clients of other users need root";
  }
};

TEST_F(PeerOwnerTest, TheKernelNamesTheUserOfTheClientsSocket) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  PeerOwnerLookup lookup;
  for (const uid_t uid : {uid_t{0}, kNobody, uid_t{4321}}) {
    SCOPED_TRACE(uid);
    std::optional<uid_t> owner;
    std::thread accepting([&] {
      const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      owner = lookup.OwnerOfPeer(accepted);
      // Ends the child's read.
      ::close(accepted);
    });
    std::string failure;
    const bool ran = RunClient({uid, false, ntohs(address.sin_port), "x", true}, failure).has_value();
    accepting.join();
    EXPECT_TRUE(ran) << failure;
    EXPECT_EQ(owner, uid);
  }
  ::close(listener);
  // What a helper asks at start, to say when every client would be refused.
  EXPECT_TRUE(PeerOwnersCanBeTold());
}

TEST_F(PeerOwnerTest, TheProxyPortsServeTheirOwnUserAndCloseOnEveryOther) {
  Origin origin;
  EngineOnThread engine;
  struct Case {
    const char* name;
    uid_t uid;
    bool ipv6Mapped;
    bool socks;
    bool served;
  };
  const Case cases[] = {
      {"own user, SOCKS", 0, false, true, true},
      {"own user, HTTP", 0, false, false, true},
      {"own user, SOCKS over IPv6", 0, true, true, true},
      {"nobody, SOCKS", kNobody, false, true, false},
      {"nobody, HTTP", kNobody, false, false, false},
      {"nobody, SOCKS over IPv6", kNobody, true, true, false},
      {"nobody, HTTP over IPv6", kNobody, true, false, false},
  };
  size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRun run{c.uid, c.ipv6Mapped, c.socks ? engine.SocksPort() : engine.HttpPort(),
                  c.socks ? SocksRequestFor(origin.Port()) : HttpRequestFor(origin.Port()), true};
    std::string failure;
    const std::optional<std::string> answer = RunClient(run, failure);
    ASSERT_TRUE(answer) << failure;
    if (c.served) {
      EXPECT_NE(answer->find("small body"), std::string::npos) << *answer;
      ++served;
    } else {
      // Not a byte, not even an error status: the port is none of theirs.
      EXPECT_EQ(*answer, "");
    }
    EXPECT_EQ(engine.Dialed().size(), served);
  }
}

TEST_F(PeerOwnerTest, AClientGoneBeforeItIsAcceptedIsNotServed) {
  Origin origin;
  EngineOnThread engine;
  // While the engine is held up, the client connects, sends its whole request
  // and closes; its socket goes on to TIME_WAIT, where root is named its owner.
  std::string failure;
  bool inTimeWait = false;
  engine.Run([&] {
    const std::optional<std::string> port =
        RunClient({kNobody, false, engine.HttpPort(), HttpRequestFor(origin.Port()), false}, failure);
    uint16_t networkOrder = 0;
    if (!port || port->size() != sizeof(networkOrder)) return;
    std::memcpy(&networkOrder, port->data(), sizeof(networkOrder));
    inTimeWait =
        tovtest::WaitFor([&] { return LeftInTimeWait(ntohs(networkOrder)); }, std::chrono::seconds(10));
  });
  ASSERT_TRUE(inTimeWait) << failure;
  // A client of this user that comes after it is served, so the engine has dealt
  // with the first one by then.
  const helpertest::FetchOutcome own = helpertest::FetchThroughProxy(helpertest::ProxyKind::HttpForward,
                                                                     engine.HttpPort(), origin.Url("/small"));
  EXPECT_EQ(own.body, "small body") << own.error;
  EXPECT_EQ(engine.Dialed().size(), 1u);
}

}  // namespace
}  // namespace proxyengine
