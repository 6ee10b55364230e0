// The tunnel-core program as the client runs it: a real process with a
// configuration and a server list, against the relay's SSH endpoint and a
// loopback origin, read through its notices.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "helpers/proxy-engine/http_head.h"
#include "tests/helpers/proxy-engine/proxy_test_support.h"
#include "tests/helpers/tunnel-core/tunnel_test_support.h"
#include "tests/support/ports.h"
#include "tests/support/relay_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"
#include "encoding/encoding.h"

namespace helpertest {
namespace {

using tovtest::FreePort;
using tovtest::RelayOptions;
using tovtest::RelayProcess;

using namespace std::chrono_literals;

// The client's own wait after its break before it kills the program.
constexpr auto kBreakAllowance = std::chrono::milliseconds(2000);

std::string LastServerStored() {
  std::ifstream stream(tovtest::SandboxRoot() / "datastore" / "last_server");
  std::string address;
  std::getline(stream, address);
  return address;
}

TEST(TunnelCoreTest, CarriesSocksAndHttpThroughTheTunnelToTheOrigin) {
  Origin origin;
  RelayProcess relay({});
  ASSERT_GT(relay.SshPort(), 0);
  TunnelCoreRun run(NormalConfig(), std::vector<ServerEntry>{relay.Entry()});
  tovtest::Progress("waiting for the tunnel");
  // The home page arrives before the tunnel is up, so the client has it when it connects.
  const std::optional<Json::Value> homepage = run.WaitForNotice("Homepage");
  ASSERT_TRUE(homepage) << run.Output();
  EXPECT_EQ((*homepage)["url"], "https://home.example/welcome");
  ASSERT_TRUE(run.WaitForNotice("Tunnels", 40s, [](const Json::Value& d) { return d["count"] == 1; }))
      << run.Output();
  // The relay writes its line once the answer has gone out.
  EXPECT_TRUE(tovtest::WaitFor(
      [&] { return relay.RequestLog().find("relay_protocol=SSH") != std::string::npos; }, 10s))
      << relay.RequestLog();
  EXPECT_NE(relay.RequestLog().find("GET /handshake?client_session_id="), std::string::npos);
  EXPECT_EQ(LastServerStored(), "127.0.0.1");

  // Garbage on either port spoils nothing for the clients after it.
  const std::pair<int, std::string> garbage[] = {
      {run.SocksPort(), std::string("\x05\x01\x00\x05\x01\x00\x03\x00\x00\x50", 10)},
      {run.HttpPort(), "\x16\x03\x01 not HTTP\r\n\r\n"},
  };
  for (const auto& [port, bytes] : garbage) {
    RawClient client(port);
    ASSERT_TRUE(client.Send(bytes));
    EXPECT_TRUE(client.ReadToEnd());
  }
  struct Case {
    const char* name;
    ProxyKind kind;
    int port;
  };
  const Case cases[] = {
      {"SOCKS5", ProxyKind::Socks5, run.SocksPort()},
      {"HTTP absolute URI", ProxyKind::HttpForward, run.HttpPort()},
      {"HTTP CONNECT", ProxyKind::HttpConnect, run.HttpPort()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::Progress(std::string("fetching through ") + c.name);
    const FetchOutcome small = FetchThroughProxy(c.kind, c.port, origin.Url("/small"));
    EXPECT_EQ(small.status, 200) << small.error;
    EXPECT_EQ(small.body, "small body");
    const FetchOutcome big = FetchThroughProxy(c.kind, c.port, origin.Url("/big"));
    EXPECT_TRUE(big.status == 200 && big.body == Origin::BigBody()) << big.error << " " << big.body.size();
    const std::string upload(2 * 1024 * 1024 + 17, 'u');
    const FetchOutcome echo = FetchThroughProxy(c.kind, c.port, origin.Url("/echo"), upload);
    EXPECT_TRUE(echo.status == 200 && echo.body == upload) << echo.error << " " << echo.body.size();
  }
  // The far end refuses what is not on its own loopback; the name "localhost" is resolved there.
  EXPECT_FALSE(FetchThroughProxy(ProxyKind::Socks5, run.SocksPort(), "http://192.0.2.1:80/").transferred);
  EXPECT_EQ(FetchThroughProxy(ProxyKind::Socks5, run.SocksPort(),
                              "http://localhost:" + std::to_string(origin.Port()) + "/small")
                .body,
            "small body");
}

TEST(TunnelCoreTest, ManyConnectionsShareTheOneSession) {
  Origin origin;
  RelayProcess relay({});
  TunnelCoreRun run(NormalConfig(), std::vector<ServerEntry>{relay.Entry()});
  ASSERT_TRUE(run.WaitForNotice("Tunnels")) << run.Output();
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 24; ++i) {
    clients.emplace_back([&, i] {
      const FetchOutcome outcome =
          FetchThroughProxy(i % 2 ? ProxyKind::Socks5 : ProxyKind::HttpForward,
                            i % 2 ? run.SocksPort() : run.HttpPort(), origin.Url(i % 3 ? "/small" : "/big"));
      if (outcome.status == 200 && (outcome.body == "small body" || outcome.body == Origin::BigBody()))
        ++good;
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(good, 24);
  const std::string log = relay.RequestLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "one handshake only: " << log;
}

// The resident memory of a process, in bytes (0 when it cannot be read).
size_t ResidentBytes(pid_t process) {
  std::ifstream status("/proc/" + std::to_string(process) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(TunnelCoreTest, AReaderSlowerThanTheServerHoldsTheProgramToTheChannelWindows) {
  ScriptedOrigin origin(ScriptedOrigin::Script::EndlessNoise);
  RelayProcess relay({});
  TunnelCoreRun run(NormalConfig(), std::vector<ServerEntry>{relay.Entry()});
  ASSERT_TRUE(run.WaitForNotice("Tunnels")) << run.Output();
  RawClient client(run.SocksPort());
  const uint16_t port = htons(static_cast<uint16_t>(origin.Port()));
  ASSERT_TRUE(client.Send(std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                          std::string(reinterpret_cast<const char*>(&port), 2)));
  ASSERT_EQ(client.Read(12), std::string("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  const size_t before = ResidentBytes(run.Process().Id());
  // The origin sends as fast as it can, several times faster than this reader
  // takes; what the program buffers meanwhile must stay within the windows of
  // its one channel (a few MB), however long the reading goes on.
  constexpr size_t kTotal = 96 * 1024 * 1024;
  constexpr size_t kStep = 64 * 1024;
  constexpr size_t kAllowedGrowth = 16 * 1024 * 1024;
  size_t peak = before;
  for (size_t read = 0; read < kTotal; read += kStep) {
    ASSERT_EQ(client.Read(kStep).size(), kStep);
    std::this_thread::sleep_for(2ms);
    peak = std::max(peak, ResidentBytes(run.Process().Id()));
  }
  EXPECT_LT(peak - before, kAllowedGrowth) << "before " << before << ", peak " << peak;
}

TEST(TunnelCoreTest, AServerWhoseHostKeyDiffersFromThePinIsRefused) {
  RelayProcess relay({});
  ServerEntry entry = relay.Entry();
  // The same key type with other key bytes: a server that is not the pinned one.
  std::string blob = Base64Decode(entry.sshHostKey);
  blob.back() = static_cast<char>(blob.back() ^ 0x01);
  entry.sshHostKey = Base64Encode(blob);
  Json::Value config = NormalConfig();
  config["EstablishTunnelTimeoutSeconds"] = 3;
  TunnelCoreRun run(config, std::vector<ServerEntry>{entry});
  EXPECT_TRUE(run.WaitForInfo("does not match the pinned key")) << run.Output();
  const std::optional<int> code = run.WaitForExit();
  ASSERT_TRUE(code) << run.Output();
  EXPECT_EQ(*code, 1);
  for (const Json::Value& notice : run.Notices()) {
    EXPECT_NE(notice["noticeType"], "Tunnels") << run.Output();
  }
  EXPECT_EQ(LastServerStored(), "");
}

TEST(TunnelCoreTest, ReconnectsByItselfAfterTheRelayIsKilled) {
  Origin origin;
  auto relay = std::make_unique<RelayProcess>(RelayOptions{});
  const ServerEntry entry = relay->Entry();
  TunnelCoreRun run(NormalConfig(), std::vector<ServerEntry>{entry});
  ASSERT_TRUE(run.WaitForNotice("Tunnels", 40s, [](const Json::Value& d) { return d["count"] == 1; }))
      << run.Output();
  const int socksPort = run.SocksPort();
  ASSERT_EQ(FetchThroughProxy(ProxyKind::Socks5, socksPort, origin.Url("/small")).status, 200);

  const RelayOptions sameOptions = relay->SameOptions();
  tovtest::Progress("killing the relay");
  relay->Kill();
  ASSERT_TRUE(run.WaitForNotice("Tunnels", 60s, [](const Json::Value& d) { return d["count"] == 0; }))
      << run.Output();
  // A request made while the tunnel is down waits for the next one.
  auto during = std::async(std::launch::async, [&] {
    return FetchThroughProxy(ProxyKind::Socks5, socksPort, origin.Url("/small"));
  });

  tovtest::Progress("restarting the relay");
  relay = std::make_unique<RelayProcess>(sameOptions);
  ASSERT_EQ(relay->SshPort(), entry.sshPort);
  ASSERT_TRUE(run.WaitForNotice("Tunnels", 60s, [](const Json::Value& d) { return d["count"] == 1; }))
      << run.Output();
  EXPECT_EQ(run.SocksPort(), socksPort);
  const FetchOutcome waited = during.get();
  EXPECT_EQ(waited.body, "small body") << waited.error;
  const FetchOutcome again = FetchThroughProxy(ProxyKind::Socks5, socksPort, origin.Url("/small"));
  EXPECT_EQ(again.body, "small body") << again.error;
}

TEST(TunnelCoreTest, TriesServersInOrderSkipsUnusableOnesAndRemembersTheGoodOne) {
  RelayProcess relay({});
  ServerEntry good = relay.Entry();
  ServerEntry refusing = good;
  refusing.ipAddress = "127.0.0.2";
  refusing.sshPort = FreePort();
  ServerEntry otherRegion = good;
  otherRegion.ipAddress = "127.0.0.3";
  otherRegion.region = "US";
  ServerEntry noSsh = good;
  noSsh.ipAddress = "127.0.0.4";
  noSsh.capabilities = {"VPN", "handshake"};
  const std::vector<ServerEntry> servers = {noSsh, refusing, otherRegion, good};
  Json::Value config = NormalConfig();
  config["EgressRegion"] = "CA";
  config["DisableApi"] = true;
  {
    TunnelCoreRun first(config, servers);
    EXPECT_TRUE(first.WaitForInfo("127.0.0.4 skipped: it offers no tunnel protocol")) << first.Output();
    EXPECT_TRUE(first.WaitForInfo("127.0.0.3 skipped: it is not in the egress region CA")) << first.Output();
    EXPECT_TRUE(first.WaitForInfo("connecting to server 127.0.0.2:")) << first.Output();
    EXPECT_TRUE(first.WaitForInfo("server 127.0.0.2 failed")) << first.Output();
    EXPECT_TRUE(first.WaitForInfo("connecting to server 127.0.0.1:")) << first.Output();
    EXPECT_TRUE(first.WaitForNotice("Tunnels")) << first.Output();
    first.Process().SendBreak();
    ASSERT_TRUE(first.WaitForExit());
  }
  EXPECT_EQ(LastServerStored(), "127.0.0.1");
  TunnelCoreRun second(config, servers);
  EXPECT_TRUE(second.WaitForInfo("connecting to server ")) << second.Output();
  EXPECT_NE(second.Output().find("connecting to server 127.0.0.1:"), std::string::npos) << second.Output();
  EXPECT_TRUE(second.WaitForNotice("Tunnels")) << second.Output();
}

TEST(TunnelCoreTest, ATakenConfiguredPortEndsTheRunWithItsNotice) {
  struct Case {
    const char* member;
    const char* notice;
  };
  const Case cases[] = {
      {"LocalSocksProxyPort", "SocksProxyPortInUse"},
      {"LocalHttpProxyPort", "HttpProxyPortInUse"},
  };
  RelayProcess relay({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    const tovtest::TakenPort taken;
    Json::Value config = NormalConfig();
    config[c.member] = taken.Port();
    TunnelCoreRun run(config, std::vector<ServerEntry>{relay.Entry()});
    const std::optional<Json::Value> notice = run.WaitForNotice(c.notice);
    ASSERT_TRUE(notice) << run.Output();
    EXPECT_EQ((*notice)["port"], taken.Port());
    const std::optional<int> code = run.WaitForExit();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 3);
    EXPECT_EQ(run.Output().find("\"Tunnels\""), std::string::npos) << run.Output();
  }
}

TEST(TunnelCoreTest, ConfiguredFreePortsAreTheOnesUsed) {
  RelayProcess relay({});
  Json::Value config = NormalConfig();
  const int socks = FreePort();
  const int http = FreePort();
  config["LocalSocksProxyPort"] = socks;
  config["LocalHttpProxyPort"] = http;
  config["DisableApi"] = true;
  TunnelCoreRun run(config, std::vector<ServerEntry>{relay.Entry()});
  EXPECT_EQ(run.SocksPort(), socks);
  EXPECT_EQ(run.HttpPort(), http);
}

TEST(TunnelCoreTest, TheLastRunsPortsAreTakenWhenFreeAndOthersWhenNot) {
  RelayProcess relay({});
  const tovtest::TakenPort taken;
  struct Case {
    const char* name;
    int socks;
    int http;
  };
  const Case cases[] = {{"both free", FreePort(), FreePort()},
                        {"the HTTP port taken", FreePort(), taken.Port()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value config = NormalConfig();
    config["PreferredLocalSocksProxyPort"] = c.socks;
    config["PreferredLocalHttpProxyPort"] = c.http;
    config["DisableApi"] = true;
    TunnelCoreRun run(config, std::vector<ServerEntry>{relay.Entry()});
    ASSERT_TRUE(run.WaitForNotice("Tunnels")) << run.Output();
    EXPECT_EQ(run.SocksPort(), c.socks);
    if (c.http == taken.Port()) {
      EXPECT_NE(run.HttpPort(), c.http);
    } else {
      EXPECT_EQ(run.HttpPort(), c.http);
    }
    EXPECT_EQ(run.Output().find("PortInUse"), std::string::npos) << run.Output();
  }
}

TEST(TunnelCoreTest, ABreakEndsTheRunWithinTwoSecondsAndLeavesNoPortOpen) {
  struct Case {
    const char* name;
    bool connected;
  };
  const Case cases[] = {{"with a tunnel and an open connection", true}, {"while still connecting", false}};
  Origin origin;
  RelayProcess relay({});
  const tovtest::BlackHoleListener blackHole;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerEntry entry = relay.Entry();
    if (!c.connected) entry.sshPort = blackHole.Port();
    TunnelCoreRun run(NormalConfig(), std::vector<ServerEntry>{entry});
    const int socksPort = run.SocksPort();
    const int httpPort = run.HttpPort();
    std::optional<RawClient> open;
    if (c.connected) {
      ASSERT_TRUE(run.WaitForNotice("Tunnels")) << run.Output();
      open.emplace(httpPort);
      ASSERT_TRUE(open->Send("CONNECT 127.0.0.1:" + std::to_string(origin.Port()) + " HTTP/1.1\r\n\r\n"));
      ASSERT_EQ(open->Read(39), "HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
      ASSERT_TRUE(run.WaitForInfo("connecting to server")) << run.Output();
    }
    const auto brokenAt = std::chrono::steady_clock::now();
    ASSERT_EQ(run.Process().SendBreak(), 0);
    ASSERT_TRUE(run.Process().WaitForExit(10s));
    const auto took = std::chrono::steady_clock::now() - brokenAt;
    std::cout << "[figure] exit after the break (" << c.name
              << "): " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_LT(took, kBreakAllowance);
    EXPECT_EQ(run.Process().ExitCode(), 0);
    EXPECT_FALSE(IsListening(socksPort));
    EXPECT_FALSE(IsListening(httpPort));
  }
}

TEST(TunnelCoreTest, TravelsThroughTheUpstreamProxy) {
  Origin origin;
  RelayProcess relay({});
  EngineOnThread upstream;
  Json::Value config = NormalConfig();
  config["UpstreamProxyUrl"] = "http://user:pass@127.0.0.1:" + std::to_string(upstream.HttpPort());
  TunnelCoreRun run(config, std::vector<ServerEntry>{relay.Entry()});
  ASSERT_TRUE(run.WaitForNotice("Tunnels")) << run.Output();
  EXPECT_EQ(FetchThroughProxy(ProxyKind::Socks5, run.SocksPort(), origin.Url("/small")).body, "small body");
  EXPECT_EQ(upstream.Dialed(), std::vector<std::string>{"127.0.0.1:" + std::to_string(relay.SshPort())});
}

TEST(TunnelCoreTest, ServersInTheUsersBypassListAreReachedWithoutTheUpstreamProxy) {
  RelayProcess relay({});
  // An upstream proxy that cannot be reached: only a bypassed server connects.
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    std::string bypass;
    bool direct;
  };
  const Case cases[] = {
      {"127.0.0.0/8", true},
      {"*.intranet.example;127.0.0.1", true},
      {"<local>, localhost 10.0.0.0/8", false},
      {"*.intranet.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bypass);
    Json::Value config = NormalConfig();
    config["UpstreamProxyUrl"] = deadProxy;
    config["UpstreamProxyBypass"] = c.bypass;
    config["DisableApi"] = true;
    TunnelCoreRun run(config, std::vector<ServerEntry>{relay.Entry()});
    EXPECT_EQ(run.WaitForNotice(c.direct ? "Tunnels" : "UpstreamProxyError").has_value(), true)
        << run.Output();
  }
}

TEST(TunnelCoreTest, AnUpstreamProxyThatFailsIsReported) {
  RelayProcess relay({});
  EngineOnThread refusing;
  struct Case {
    const char* name;
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(FreePort()), "Connection refused"},
      // The engine's SOCKS port answers an HTTP request by closing.
      {"not an HTTP proxy", "http://127.0.0.1:" + std::to_string(refusing.SocksPort()),
       "closed the connection"},
      {"not a proxy URL", "socks5://127.0.0.1:1080", "must begin with http://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value config = NormalConfig();
    config["UpstreamProxyUrl"] = c.url;
    TunnelCoreRun run(config, std::vector<ServerEntry>{relay.Entry()});
    const std::optional<Json::Value> error = run.WaitForNotice("UpstreamProxyError");
    ASSERT_TRUE(error) << run.Output();
    EXPECT_NE((*error)["message"].asString().find(c.message), std::string::npos) << run.Output();
  }
}

TEST(TunnelCoreTest, TheUrlProxyRunFetchesDirectUrls) {
  Origin origin;
  EngineOnThread upstream;
  struct Case {
    const char* name;
    bool throughUpstreamProxy;
  };
  for (const Case& c : {Case{"directly", false}, Case{"through the upstream proxy", true}}) {
    SCOPED_TRACE(c.name);
    Json::Value config = NormalConfig();
    config["TargetServerEntry"] = ServerEntryLine(ServerEntry{});
    config["DisableApi"] = true;
    config.removeMember("LocalHttpProxyPort");
    if (c.throughUpstreamProxy) {
      config["UpstreamProxyUrl"] = "http://127.0.0.1:" + std::to_string(upstream.HttpPort());
    }
    TunnelCoreRun run(config, std::nullopt);
    const int port = run.HttpPort();
    ASSERT_GT(port, 0) << run.Output();
    const auto direct = [&](const std::string& path) {
      return "http://127.0.0.1:" + std::to_string(port) + "/direct/" +
             WStringToUTF8(UrlEncode(UTF8ToWString(origin.Url(path))));
    };
    const FetchOutcome small = FetchDirectly(direct("/small"));
    EXPECT_EQ(small.status, 200) << small.error;
    EXPECT_EQ(small.body, "small body");
    const FetchOutcome missing = FetchDirectly(direct("/status/404"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "status 404");
    const FetchOutcome big = FetchDirectly(direct("/big"));
    EXPECT_TRUE(big.body == Origin::BigBody()) << big.body.size();
    EXPECT_EQ(FetchDirectly("http://127.0.0.1:" + std::to_string(port) + "/elsewhere").status, 404);
    EXPECT_EQ(
        FetchDirectly("http://127.0.0.1:" + std::to_string(port) + "/direct/file%3A%2F%2F%2Fetc%2Fpasswd")
            .status,
        404);
    const FetchOutcome unreachable =
        FetchDirectly("http://127.0.0.1:" + std::to_string(port) + "/direct/http%3A%2F%2F127.0.0.1%3A" +
                      std::to_string(FreePort()) + "%2F");
    EXPECT_EQ(unreachable.status, 502);
    EXPECT_EQ(upstream.Dialed().empty(), !c.throughUpstreamProxy);
    for (const Json::Value& notice : run.Notices()) {
      EXPECT_NE(notice["noticeType"], "ListeningSocksProxyPort");
      EXPECT_NE(notice["noticeType"], "Tunnels");
    }
  }
}

TEST(TunnelCoreTest, ABadCommandLineOrConfigurationEndsWithAClearMessage) {
  RelayProcess relay({});
  const std::filesystem::path folder = FreshFolder("bad-config");
  const auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder / name) << text;
    return (folder / name).string();
  };
  const std::string goodList = file("good.dat", ServerEntryLine(relay.Entry()) + "\n");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"no arguments", {}, 2, "usage:"},
      {"an unknown argument", {"--config", file("a.json", "{}"), "--verbose", "1"}, 2, "usage:"},
      {"a missing file", {"--config", (folder / "missing.json").string()}, 2, "cannot read"},
      {"no JSON",
       {"--config", file("b.json", "LocalHttpProxyPort=1"), "--serverList", goodList},
       2,
       "not JSON"},
      {"a port as text",
       {"--config", file("c.json", R"({"LocalHttpProxyPort":"80"})"), "--serverList", goodList},
       2,
       "\"LocalHttpProxyPort\" must be an integer"},
      {"a target that is not hex",
       {"--config", file("d.json", R"({"TargetServerEntry":"zz"})")},
       2,
       "\"TargetServerEntry\""},
      {"no server list", {"--config", file("e.json", "{}")}, 1, "no usable server"},
      {"a list of garbage",
       {"--config", file("f.json", "{}"), "--serverList", file("g.dat", "zz\n\n31\n")},
       1,
       "no usable server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelCoreRun run(c.arguments);
    const std::optional<int> code = run.WaitForExit();
    ASSERT_TRUE(code) << run.Output();
    EXPECT_EQ(*code, c.code) << run.Output();
    const std::vector<Json::Value> notices = run.Notices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back()["noticeType"], "Error");
    EXPECT_NE(notices.back()["data"]["message"].asString().find(c.message), std::string::npos)
        << run.Output();
  }
}

}  // namespace
}  // namespace helpertest
