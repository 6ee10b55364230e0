// The relay's SSH endpoint as an SSH client meets it: its pinned host key, the
// one password login, and direct-tcpip channels, many at once over one session,
// to loopback destinations only unless it is configured to forward anywhere.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libssh/libssh.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "relay/ssh_service.h"
#include "encoding/encoding.h"
#include "tests/helpers/proxy-engine/proxy_test_support.h"
#include "tests/support/ports.h"
#include "tests/support/relay_process.h"

namespace relaytest {
namespace {

using helpertest::Origin;
using tovtest::RelayProcess;

// A blocking libssh client session to the relay.
class SshClient {
 public:
  // A failed connection does not throw; it is kept in connected_, which tests check before they
  // use the session.
  explicit SshClient(int port) : session_(ssh_new(), &ssh_free) {
    const bool no = false;
    const unsigned portNumber = static_cast<unsigned>(port);
    // Keeps libssh from applying the SSH configuration files of the user or the machine, which
    // could change the host, port or login methods and make the result depend on where the test
    // runs.
    ssh_options_set(session_.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_.get(), SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session_.get(), SSH_OPTIONS_PORT, &portNumber);
    const long timeout = 20;
    ssh_options_set(session_.get(), SSH_OPTIONS_TIMEOUT, &timeout);
    connected_ = ssh_connect(session_.get()) == SSH_OK;
  }
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;
  ~SshClient() {
    // Channels belong to their session and ssh_free releases those still left, so they are freed
    // here, before session_ is destroyed after this body.
    for (ssh_channel channel : channels_) ssh_channel_free(channel);
    if (connected_) ssh_disconnect(session_.get());
  }

  bool Connected() const { return connected_; }
  // The public key as base64 without a type prefix, or an empty string when there is none to read.
  // Both the key and the text are allocated by libssh and have to be released through it, hence
  // the copy into a std::string.
  std::string HostKey() {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_.get(), &key) != SSH_OK) return {};
    char* base64 = nullptr;
    ssh_pki_export_pubkey_base64(key, &base64);
    ssh_key_free(key);
    std::string text = base64 != nullptr ? base64 : "";
    ssh_string_free_char(base64);
    return text;
  }
  // Returns libssh's own code, so a test can tell a refused password (SSH_AUTH_DENIED) from a
  // connection that broke (SSH_AUTH_ERROR).
  int Login(const std::string& user, const std::string& password) {
    return ssh_userauth_password(session_.get(), user.c_str(), password.c_str());
  }
  // An open channel to the destination, or nullptr when the relay refuses it.
  ssh_channel Forward(const std::string& host, int port) {
    // The address and port at the end of the open call only name an originator for the request;
    // nothing has to listen there.
    ssh_channel channel = ssh_channel_new(session_.get());
    if (ssh_channel_open_forward(channel, host.c_str(), port, "127.0.0.1", 5555) != SSH_OK) {
      ssh_channel_free(channel);
      return nullptr;
    }
    // The client keeps ownership of an opened channel and frees it in its destructor, so callers
    // must not free it and must not use it after the client is gone.
    channels_.push_back(channel);
    return channel;
  }

 private:
  std::unique_ptr<ssh_session_struct, decltype(&ssh_free)> session_;
  bool connected_ = false;
  std::vector<ssh_channel> channels_;
};

// The request alone, without an EOF after it: the origin takes a half-close for
// a client that has gone.
void SendRequest(ssh_channel channel, const std::string& path) {
  // "Connection: close" asks the origin to end the stream after its answer, which is what lets
  // ReadToEnd finish without waiting for its timeout.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
  ssh_channel_write(channel, request.data(), static_cast<uint32_t>(request.size()));
}

std::string ReadToEnd(ssh_channel channel) {
  std::string answer;
  char buffer[16384];
  // Stops at the first read that brings nothing, be it the end of the stream, an error or 20
  // seconds of silence. What had arrived by then is returned, so callers find a cut answer by
  // checking its content.
  for (int n; (n = ssh_channel_read_timeout(channel, buffer, sizeof(buffer), 0, 20000)) > 0;) {
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer;
}

TEST(RelaySshTest, PresentsItsPinnedKeyAndForwardsManyChannelsToLoopback) {
  Origin origin;
  RelayProcess relay({});
  SshClient client(relay.SshPort());
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.HostKey(), RelayProcess::SshHostKey());
  ASSERT_EQ(client.Login("tunnel-user", "tunnel-password-1"), SSH_AUTH_SUCCESS);

  // All open at once, then all used: the channels of one session are independent.
  std::vector<ssh_channel> channels;
  for (int i = 0; i < 20; ++i) {
    ssh_channel channel = client.Forward(i % 2 ? "127.0.0.1" : "localhost", origin.Port());
    ASSERT_NE(channel, nullptr) << i;
    channels.push_back(channel);
  }
  // Every request is sent before any answer is read, so the big answers of later channels are
  // pending while the first is drained. A relay that let one unread channel hold up the session
  // would fail here.
  for (size_t i = 0; i < channels.size(); ++i) SendRequest(channels[i], i % 4 ? "/small" : "/big");
  for (size_t i = 0; i < channels.size(); ++i) {
    const std::string answer = ReadToEnd(channels[i]);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i;
    // The conditional yields a temporary string, which the reference keeps alive until the end of
    // this pass.
    const std::string& body = i % 4 ? std::string("small body") : Origin::BigBody();
    // The body must be the tail of the answer. The size check comes first because the subtraction
    // would wrap around for an answer shorter than the body.
    EXPECT_TRUE(answer.size() > body.size() &&
                answer.compare(answer.size() - body.size(), body.size(), body) == 0)
        << i << ": " << answer.size();
  }
}

TEST(RelaySshTest, AnEofFromTheClientReachesTheDestination) {
  helpertest::CountingOrigin origin;
  RelayProcess relay({});
  SshClient client(relay.SshPort());
  ASSERT_TRUE(client.Connected());
  ASSERT_EQ(client.Login("tunnel-user", "tunnel-password-1"), SSH_AUTH_SUCCESS);
  ssh_channel channel = client.Forward("127.0.0.1", origin.Port());
  ASSERT_NE(channel, nullptr);
  const std::string upload(1000000, 'x');
  // The session is blocking, so the write returns once the whole upload has been taken; a smaller
  // number would mean that it failed midway.
  ASSERT_EQ(ssh_channel_write(channel, upload.data(), static_cast<uint32_t>(upload.size())),
            static_cast<int>(upload.size()));
  ssh_channel_send_eof(channel);
  // The reply carries the byte count, so this checks both that the end of the upload was passed on
  // and that nothing was lost before it.
  EXPECT_EQ(ReadToEnd(channel), "got 1000000");
}

TEST(RelaySshTest, RefusesEveryOtherLogin) {
  RelayProcess relay({});
  struct Case {
    const char* name;
    std::string user;
    std::string password;
  };
  // Each case differs from the accepted login in one part only. The first has the right length and
  // a wrong last character, and the second is a true prefix, so a comparison that stops early
  // would let one of them in.
  const Case cases[] = {
      {"a wrong password", "tunnel-user", "tunnel-password-2"},
      {"the password cut short", "tunnel-user", "tunnel-password-"},
      {"an empty password", "tunnel-user", ""},
      {"another user", "root", "tunnel-password-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, so that no earlier failed attempt counts towards the next.
    SshClient client(relay.SshPort());
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Login(c.user, c.password), SSH_AUTH_DENIED);
  }
}

TEST(RelaySshTest, RefusesDestinationsOffLoopback) {
  Origin origin;
  RelayProcess relay({});
  SshClient client(relay.SshPort());
  ASSERT_TRUE(client.Connected());
  ASSERT_EQ(client.Login("tunnel-user", "tunnel-password-1"), SSH_AUTH_SUCCESS);
  for (const std::string host : {"192.0.2.1", "10.0.0.1", "0.0.0.0", "example.org", "127.0.0.1.example.org",
                                 "::ffff:127.0.0.1", "::"}) {
    EXPECT_EQ(client.Forward(host, origin.Port()), nullptr) << host;
  }
  // This destination is permitted but nobody listens there: a failed connection has to end in a
  // refused channel too.
  EXPECT_EQ(client.Forward("127.0.0.1", tovtest::FreePort()), nullptr) << "a closed loopback port";
  // The session survives the refusals.
  ssh_channel channel = client.Forward("127.0.0.1", origin.Port());
  ASSERT_NE(channel, nullptr);
  SendRequest(channel, "/small");
  EXPECT_NE(ReadToEnd(channel).find("small body"), std::string::npos);
}

// This machine's first address off loopback, empty when it has none.
std::string AddressOffLoopback() {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return {};
  std::string found;
  for (const ifaddrs* entry = interfaces; entry != nullptr && found.empty(); entry = entry->ifa_next) {
    // An interface may have no address at all, so the null test has to come before the family is
    // read. Only IPv4 counts, as Greeter binds an IPv4 socket.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
        (entry->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
    found = text;
  }
  freeifaddrs(interfaces);
  return found;
}

// A listener on the address that greets whoever connects, one at a time.
class Greeter {
 public:
  explicit Greeter(const std::string& address) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    // The port in `bound` is still 0, so bind takes a free one and getsockname then writes the
    // real number into the same structure.
    socklen_t length = sizeof(bound);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      throw std::runtime_error("cannot listen on " + address);
    }
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this] {
      // The loop ends when accept fails, which the destructor brings about by shutting the
      // listener down.
      for (int client; (client = accept(fd_, nullptr, nullptr)) >= 0;) {
        [[maybe_unused]] const ssize_t sent = send(client, "hello", 5, MSG_NOSIGNAL);
        close(client);
      }
    });
  }
  Greeter(const Greeter&) = delete;
  Greeter& operator=(const Greeter&) = delete;
  ~Greeter() {
    // The order matters: the shutdown wakes a blocked accept, the join waits for the thread to
    // leave, and only then is the descriptor closed, so the thread cannot call accept on a number
    // that has since been reused.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

// The demo relay runs on its user's own machine and may reach anything; any
// other relay keeps to loopback.
TEST(RelaySshTest, ForwardsOffLoopbackOnlyWhenConfiguredToForwardAnywhere) {
  const std::string address = AddressOffLoopback();
  if (address.empty()) GTEST_SKIP() << "this machine has no address off loopback";
  Greeter greeter(address);
  // Both runs use the same greeter. The second reaches it, which shows that the refusal in the
  // first comes from the relay's rule and not from an unreachable address.
  for (const bool anywhere : {false, true}) {
    SCOPED_TRACE(anywhere ? "forward_anywhere" : "loopback only");
    tovtest::RelayOptions options;
    options.adjust = [anywhere](Json::Value& config) { config["ssh"]["forward_anywhere"] = anywhere; };
    RelayProcess relay(options);
    SshClient client(relay.SshPort());
    ASSERT_TRUE(client.Connected());
    ASSERT_EQ(client.Login("tunnel-user", "tunnel-password-1"), SSH_AUTH_SUCCESS);
    ssh_channel channel = client.Forward(address, greeter.Port());
    if (!anywhere) {
      EXPECT_EQ(channel, nullptr);
      continue;
    }
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(ReadToEnd(channel), "hello");
    // The ".invalid" domain is reserved and does not resolve, so even a relay that forwards
    // anywhere has to refuse this channel.
    EXPECT_EQ(client.Forward("no-such-name.invalid", greeter.Port()), nullptr) << "a name nobody knows";
  }
}

TEST(RelaySshTest, LoopbackMeansTheLoopbackNetworksAndTheirName) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},   {"127.255.0.9", true}, {"::1", true}, {"localhost", true},
      {"128.0.0.1", false},  {"0.0.0.0", false},    {"::", false}, {"::ffff:127.0.0.1", false},
      {"LOCALHOST.", false}, {"127.1", false},      {"", false},   {"127.0.0.1 ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SshService::IsLoopbackDestination(c.host), c.loopback) << c.host;
  }
}

TEST(RelaySshTest, RefusesAnSshConfigurationItCannotServeSafely) {
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    std::string complaint;
  };
  // Each change spoils one member of a configuration that otherwise works, and the complaint has
  // to point at that member. The certificate file stands in as a file that exists but holds no
  // private key, and 65536 is one above the highest port.
  const Case cases[] = {
      {"no password", [](Json::Value& c) { c["ssh"].removeMember("password"); }, "\"ssh.password\""},
      {"an empty user name", [](Json::Value& c) { c["ssh"]["username"] = ""; }, "\"ssh.username\""},
      {"no host key", [](Json::Value& c) { c["ssh"].removeMember("host_key_file"); }, "\"host_key_file\""},
      {"a host key that is not one",
       [](Json::Value& c) { c["ssh"]["host_key_file"] = c["certificate_file"]; },
       "cannot use the SSH host key"},
      {"a port out of range", [](Json::Value& c) { c["ssh"]["port"] = 65536; }, "\"port\""},
      {"not an object", [](Json::Value& c) { c["ssh"] = 22; }, "\"ssh\" must be an object"},
      {"forward_anywhere as text", [](Json::Value& c) { c["ssh"]["forward_anywhere"] = "yes"; },
       "\"ssh.forward_anywhere\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::RelayOptions options;
    options.adjust = c.change;
    RelayProcess relay(options);
    // The relay is expected to exit by itself. Its output is read after the wait, when a finished
    // process has written all of it.
    const std::optional<int> code = relay.Process().Wait(std::chrono::seconds(20));
    const std::string output = relay.Output();
    ASSERT_TRUE(code);
    // An orderly exit with code 1, as opposed to a crash or a relay that goes on serving.
    EXPECT_EQ(*code, 1);
    EXPECT_NE(output.find(c.complaint), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace relaytest
