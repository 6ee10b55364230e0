// The whole client under faults, as its users meet them: the real tovrane3
// program, started and killed as a process, against the relay program on
// loopback, with the user's own desktop proxy settings in GSettings under a
// private session bus.
//
// $TOV_KILL9_TRIALS sets the number of kill -9 trials (scripts/soak/kill9.sh runs
// a hundred); the run prints "trials <n>, restored <n>, orphans <n>". The relay
// and network cases print the time the client took to reconnect.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/registry_functions.h"
#include "platform/internet_settings.h"
#include "platform/paths.h"
#include "platform/ras_simulated.h"
#include "platform/registry.h"
#include "proxy/system_proxy_settings.h"
#include "servers/server_list.h"
#include "tests/support/client_program.h"
#include "tests/support/files.h"
#include "tests/support/gsettings_tool.h"
#include "tests/support/private_namespaces.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/relay_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 60s;
constexpr const char* kPreSharedKey = "psk-from-the-relay";

int TrialCount() {
  const char* count = std::getenv("TOV_KILL9_TRIALS");
  return count != nullptr && std::atoi(count) > 0 ? std::atoi(count) : 8;
}

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The user's own desktop settings, as every other program on the desktop sees them.
struct DesktopSnapshot {
  std::string settings = tovtest::DesktopProxyDump();
  std::string storedKeys = tovtest::StoredDesktopProxy();
};

// Empty when the desktop shows the user's own settings and the client's store
// records nothing as applied; else what differs.
std::string Unrestored(const DesktopSnapshot& users) {
  std::string problems;
  const DesktopSnapshot now;
  if (now.settings != users.settings) problems += " desktop:\n" + now.settings;
  if (now.storedKeys != users.storedKeys) problems += " stored keys:\n" + now.storedKeys;
  std::vector<ConnectionProxyInfo> applied;
  ReadRegistryProxyInfo(kTovraneProxyInfoValue, applied);
  if (!applied.empty()) problems += " still recorded as applied";
  return problems;
}

bool PointsAt(const tovtest::ClientPorts& ports) {
  const std::string settings = tovtest::DesktopProxyDump();
  return settings.find("org.gnome.system.proxy mode 'manual'") != std::string::npos &&
         settings.find("org.gnome.system.proxy.http port " + std::to_string(ports.http) + "\n") !=
             std::string::npos;
}

// The user's own desktop settings: an automatic configuration (so that the
// client takes no upstream proxy from them), with hosts, ports and an ignore
// list of the user's own kept beside it, which the client's settings replace.
void SetUsersOwnSettings() {
  tovtest::Gsettings({"set", "org.gnome.system.proxy", "mode", "auto"});
  tovtest::Gsettings({"set", "org.gnome.system.proxy", "autoconfig-url", "http://wpad.corp/proxy.pac"});
  tovtest::Gsettings({"set", "org.gnome.system.proxy.http", "host", "proxy.corp"});
  tovtest::Gsettings({"set", "org.gnome.system.proxy.http", "port", "8888"});
  tovtest::Gsettings({"set", "org.gnome.system.proxy.socks", "host", "socks.corp"});
  tovtest::Gsettings({"set", "org.gnome.system.proxy.socks", "port", "1080"});
  tovtest::Gsettings({"set", "org.gnome.system.proxy.ftp", "host", "files.corp"});
  tovtest::Gsettings(
      {"set", "org.gnome.system.proxy", "ignore-hosts", "['*.corp', 'localhost', '10.0.0.0/8']"});
}

// The relay as one server of the network, in the client's stored lists of both
// transports, and the settings each transport needs.
class Network {
 public:
  Network() {
    options_.handshake["l2tp_ipsec_psk"] = kPreSharedKey;
    Start();
    // One server offers both: the lists know a server by its address.
    ServerEntry entry = relay_->Entry();
    entry.capabilities = {"SSH", "VPN", "handshake"};
    ServerList("CoreTransport", "").WriteListToSystem({entry});
    ServerList("VPN", "").WriteListToSystem({entry});
    platform::SimulatedDialScript script;
    script.stepMilliseconds = 10;
    EXPECT_EQ(platform::SetSimulatedDialScript(script), 0);
  }

  void Start() {
    relay_ = std::make_unique<tovtest::RelayProcess>(options_);
    ASSERT_GT(relay_->Port(), 0) << relay_->Output();
    ASSERT_GT(relay_->SshPort(), 0) << relay_->Output();
    options_ = relay_->SameOptions();
  }
  void Kill() { relay_->Kill(); }
  int SshPort() { return relay_->SshPort(); }
  int WebPort() { return relay_->Port(); }

  static void UseTransport(const char* name) {
    bool tooLarge = false;
    ASSERT_TRUE(WriteRegistryStringValue("Transport", std::string(name), tooLarge));
  }

 private:
  tovtest::RelayOptions options_;
  std::unique_ptr<tovtest::RelayProcess> relay_;
  // The VPN's dial is simulated: these machines carry no L2TP/IPsec.
  tovtest::ScopedEnvironment backend_{"TOV_VPN_BACKEND", "simulated"};
};

// A start that only repairs: the client comes up without connecting, puts back
// what a killed run left, and is ended cleanly once it has. Empty when the
// user's settings came back (and stayed after the clean end), else what differs.
std::string RepairingStart(const DesktopSnapshot& users) {
  EXPECT_TRUE(WriteRegistryDwordValue("SkipAutoConnect", 1));
  std::string problems;
  {
    tovtest::ClientProgram client;
    // Its first line comes once it takes SIGTERM as a request to end.
    if (!client.WaitForLines("Client Version", 1, 30s)) problems = " the repairing start never came up";
    tovtest::WaitFor([&] { return Unrestored(users).empty(); }, 30s, 50ms);
    const std::optional<int> exitCode = client.Terminate(30s);
    if (exitCode != 0) problems = " the repairing start ended with " + std::to_string(exitCode.value_or(-1));
  }
  EXPECT_TRUE(WriteRegistryDwordValue("SkipAutoConnect", 0));
  return problems + Unrestored(users);
}

// Waits for the client's helpers to end by themselves; how long that took, or
// nullopt when one was still running after a generous wait (then they are
// killed, so that the next trial starts clean).
std::optional<long long> HelpersEnd() {
  const auto start = Clock::now();
  if (tovtest::WaitFor([] { return tovtest::HelperProcesses().empty(); }, 10s, 10ms)) {
    return MillisecondsSince(start);
  }
  for (pid_t helper : tovtest::HelperProcesses()) kill(helper, SIGKILL);
  tovtest::WaitFor([] { return tovtest::HelperProcesses().empty(); }, 10s);
  return std::nullopt;
}

struct Calibration {
  long long connectMs = 0;
  long long stopMs = 0;
};

// One undisturbed run: how long starting up to connected and stopping take.
Calibration Calibrate(const DesktopSnapshot& users) {
  Calibration calibration;
  const auto start = Clock::now();
  tovtest::ClientProgram client;
  const auto ports = client.WaitForConnected(0, kDeadline);
  EXPECT_TRUE(ports.has_value()) << client.Output();
  calibration.connectMs = MillisecondsSince(start);
  if (ports) {
    EXPECT_TRUE(tovtest::WaitFor([&] { return PointsAt(*ports); }, 10s)) << tovtest::DesktopProxyDump();
  }
  const auto stop = Clock::now();
  EXPECT_EQ(client.Terminate(30s), 0);
  calibration.stopMs = MillisecondsSince(stop);
  EXPECT_EQ(Unrestored(users), "") << "after a clean stop";
  return calibration;
}

TEST(ClientKillTest, EveryNextStartRestoresTheUsersSettingsAndNoHelperOutlivesItsClient) {
  if (!tovtest::InPrivateSessionBus()) return;
  ASSERT_TRUE(platform::DesktopProxySettingsInUse());
  SetUsersOwnSettings();
  const DesktopSnapshot users;
  Network network;
  const char* const transports[] = {"CoreTransport", "VPN"};
  Calibration calibration[2];
  for (int i = 0; i < 2; ++i) {
    tovtest::Progress(std::string("calibrating ") + transports[i]);
    Network::UseTransport(transports[i]);
    calibration[i] = Calibrate(users);
    ASSERT_FALSE(::testing::Test::HasFailure());
  }

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  const auto sleepUpTo = [&random](long long milliseconds) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<long long>(0, milliseconds)(random)));
  };
  enum Phase { kStarting, kConnected, kStopping };
  const char* const phaseNames[] = {"starting", "connected", "stopping"};
  int phaseCounts[3] = {};
  const int trials = TrialCount();
  int restored = 0;
  int orphans = 0;
  int portsKept = 0;
  int killedWhileApplied = 0;
  long long slowestHelperEnd = 0;
  std::string failures;
  for (int trial = 0; trial < trials; ++trial) {
    const int transport = trial % 2;
    const auto phase = static_cast<Phase>(std::uniform_int_distribution<int>(0, 2)(random));
    ++phaseCounts[phase];
    const std::string label =
        "trial " + std::to_string(trial) + " (" + transports[transport] + ", " + phaseNames[phase] + ")";
    tovtest::Progress(label);
    Network::UseTransport(transports[transport]);

    std::optional<tovtest::ClientPorts> ports;
    {
      tovtest::ClientProgram client;
      if (phase == kStarting) {
        sleepUpTo(calibration[transport].connectMs);
      } else {
        ports = client.WaitForConnected(0, kDeadline);
        if (!ports) failures += "\n  " + label + ": never connected:\n" + client.Output();
        if (ports && PointsAt(*ports)) ++killedWhileApplied;
        if (phase == kStopping) client.SendSignal(SIGTERM);
        sleepUpTo(phase == kStopping ? calibration[transport].stopMs : 300);
      }
      if (!ports) ports = client.ConnectedPorts();
      client.Kill();
    }

    const std::optional<long long> helpersEnded = HelpersEnd();
    if (!helpersEnded) {
      ++orphans;
      failures += "\n  " + label + ": a helper outlived its client";
    } else {
      slowestHelperEnd = std::max(slowestHelperEnd, *helpersEnded);
    }
    if (ports) {
      for (int port : {ports->socks, ports->http}) {
        if (port == 0 || tovtest::WaitFor([&] { return tovtest::PortIsFree(port); }, 10s)) continue;
        ++portsKept;
        failures += "\n  " + label + ": port " + std::to_string(port) + " still taken";
      }
    }
    const std::string problems = RepairingStart(users);
    if (problems.empty()) {
      ++restored;
    } else if (failures.size() < 4000) {
      failures += "\n  " + label + ":" + problems;
    }
  }
  std::printf(
      "trials %d, restored %d, orphans %d, ports kept %d (killed while starting %d, connected %d, stopping "
      "%d; "
      "desktop seen pointing at the client %d; helpers ended within %lld ms at most; connect %lld/%lld ms, "
      "stop %lld/%lld ms (tunnel-core/VPN); "
      "seed %u)\n",
      trials, restored, orphans, portsKept, phaseCounts[kStarting], phaseCounts[kConnected],
      phaseCounts[kStopping], killedWhileApplied, slowestHelperEnd, calibration[0].connectMs,
      calibration[1].connectMs, calibration[0].stopMs, calibration[1].stopMs, seed);
  std::fflush(stdout);
  EXPECT_EQ(restored, trials) << failures;
  EXPECT_EQ(orphans, 0) << failures;
  EXPECT_EQ(portsKept, 0) << failures;
}

// The client connected through the relay loses its path (`cut`), says so, and
// once the path is back (`mend`) connects again by itself on the same ports,
// with the desktop still pointing at it; a clean stop then puts the user's own
// settings back, and the relay is still in its server list. Prints how long
// noticing and reconnecting took.
void LoseAndRegainThePath(const char* fault, const std::function<void()>& cut,
                          const std::function<void()>& mend) {
  SetUsersOwnSettings();
  const DesktopSnapshot users;
  tovtest::ClientProgram client;
  const auto ports = client.WaitForConnected(0, kDeadline);
  ASSERT_TRUE(ports.has_value()) << client.Output();
  ASSERT_TRUE(tovtest::WaitFor([&] { return PointsAt(*ports); }, 10s)) << tovtest::DesktopProxyDump();

  tovtest::Progress(std::string(fault) + ": waiting for the client to notice");
  const int startingStates = client.CountLines("\"state\":\"starting\"");
  const auto cutAt = Clock::now();
  cut();
  ASSERT_TRUE(client.WaitForLines("the tunnel was lost", 1, 120s)) << client.Output();
  ASSERT_TRUE(client.WaitForLines("\"state\":\"starting\"", startingStates + 1, 30s)) << client.Output();
  const long long noticedMs = MillisecondsSince(cutAt);

  tovtest::Progress(std::string(fault) + ": waiting for the reconnection");
  const auto mendedAt = Clock::now();
  mend();
  const auto again = client.WaitForConnected(1, 120s);
  ASSERT_TRUE(again.has_value()) << client.Output();
  const long long reconnectMs = MillisecondsSince(mendedAt);
  std::printf("%s: noticed after %lld ms, reconnected %lld ms after the path was back\n", fault, noticedMs,
              reconnectMs);
  std::fflush(stdout);
  EXPECT_EQ(again->socks, ports->socks);
  EXPECT_EQ(again->http, ports->http);
  EXPECT_TRUE(PointsAt(*again)) << tovtest::DesktopProxyDump();

  EXPECT_EQ(client.Terminate(30s), 0);
  EXPECT_EQ(Unrestored(users), "");
  EXPECT_TRUE(tovtest::HelperProcesses().empty());
  const ServerEntries servers = ServerList("CoreTransport", "").GetList();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].ipAddress, "127.0.0.1");
}

TEST(ClientPathTest, RelayKilledAndRestarted) {
  if (!tovtest::InPrivateSessionBus()) return;
  Network network;
  Network::UseTransport("CoreTransport");
  LoseAndRegainThePath(
      "relay killed and restarted", [&] { network.Kill(); }, [&] { network.Start(); });
}

TEST(ClientPathTest, NetworkToTheRelayCutAndBack) {
  if (!tovtest::InPrivateNetwork()) return;
  if (!tovtest::InPrivateSessionBus()) return;
  Network network;
  Network::UseTransport("CoreTransport");
  const int ports[] = {network.SshPort(), network.WebPort()};
  LoseAndRegainThePath(
      "network cut (packets dropped)",
      [&] {
        for (int port : ports) tovtest::DropTcpPort(port);
      },
      [&] {
        for (int port : ports) tovtest::RestoreTcpPort(port);
      });
}

}  // namespace

namespace {

// The files in the folder with their sizes, and its folders (with a final
// slash), in order, for telling what a failed run left.
std::string Listing(const fs::path& folder) {
  std::set<std::string> files;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    if (entry.is_directory()) files.insert(name + "/");
    if (entry.is_regular_file()) files.insert(name + " " + std::to_string(entry.file_size()));
  }
  std::string listing;
  for (const std::string& file : files) listing += file + "\n";
  return listing;
}

// Fills the file system of the folder to the last byte.
void Fill(const fs::path& folder) {
  std::ofstream filler(folder / "filler", std::ios::binary);
  const std::string block(4096, 'x');
  while (filler.write(block.data(), block.size())) {
  }
  filler.close();
  std::ofstream(folder / "filler-tail", std::ios::binary) << std::string(1, 'x');
}

// The client's own folders, each on a small file system of its own.
struct ClientFolders {
  fs::path settings = fs::path(std::getenv("XDG_CONFIG_HOME")) / "tovrane3";
  fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "Tovrane3";
  fs::path temp = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "tovrane3-tmp";

  void Mount() {
    tovtest::MountTmpfs(settings, "1m");
    tovtest::MountTmpfs(data, "1m");
    // Room for the helper programs, which are written here at each start.
    tovtest::MountTmpfs(temp, "64m");
  }
};

// A client that cannot write its files: it says why its attempts failed (each
// line of `reasons`, seen by the time of `outcome`), never touches the desktop's
// settings, and ends cleanly; the relay stays in its server list. `whileRunning`
// looks at the folders before the client ends, since a normal exit removes its
// temporary files anyway.
void ExpectClearFailureWithoutDamage(const DesktopSnapshot& users, const std::vector<std::string>& reasons,
                                     const std::string& outcome, const std::function<void()>& whileRunning) {
  tovtest::ClientProgram client;
  ASSERT_TRUE(client.WaitForLines(outcome, 1, kDeadline)) << client.Output();
  for (const std::string& reason : reasons)
    EXPECT_GE(client.CountLines(reason), 1) << reason << "\n" << client.Output();
  EXPECT_EQ(client.CountLines("\"state\":\"connected\""), 0) << client.Output();
  whileRunning();
  EXPECT_EQ(Unrestored(users), "");
  EXPECT_EQ(client.Terminate(30s), 0) << client.Output();
  EXPECT_EQ(Unrestored(users), "");
  EXPECT_TRUE(tovtest::HelperProcesses().empty());
  ASSERT_EQ(ServerList("CoreTransport", "").GetList().size(), 1u);
}

// After the fault is gone, the next start connects and stops as ever.
void ExpectNormalRun(const DesktopSnapshot& users) {
  tovtest::ClientProgram client;
  const auto ports = client.WaitForConnected(0, kDeadline);
  ASSERT_TRUE(ports.has_value()) << client.Output();
  EXPECT_TRUE(tovtest::WaitFor([&] { return PointsAt(*ports); }, 10s)) << tovtest::DesktopProxyDump();
  EXPECT_EQ(client.Terminate(30s), 0) << client.Output();
  EXPECT_EQ(Unrestored(users), "");
}

TEST(ClientDiskTest, FullDiskGivesClearErrorsLeavesNothingHalfWrittenAndTheNextStartWorks) {
  if (!tovtest::InPrivateMounts()) return;
  if (!tovtest::InPrivateSessionBus()) return;
  ClientFolders folders;
  folders.Mount();
  SetUsersOwnSettings();
  Network network;
  Network::UseTransport("CoreTransport");
  const DesktopSnapshot users;
  ExpectNormalRun(users);

  tovtest::Progress("with every folder of the client full");
  for (const fs::path& folder : {folders.settings, folders.data, folders.temp}) Fill(folder);
  const auto listings = [&] {
    return Listing(folders.settings) + Listing(folders.data) + Listing(folders.temp);
  };
  const std::string before = listings();
  // The connection's configuration, then the one of the URL proxy that the
  // server list fetch falls back to, which also needs a data-store folder of
  // its own in the temporary folder: that folder must be gone with its attempt.
  std::vector<std::string> reasons;
  for (const char* file : {"tovrane.config", "url_proxy.config"}) {
    reasons.push_back("write config file failed (28): " + (folders.data / file).string() +
                      ": no space left on device");
  }
  ExpectClearFailureWithoutDamage(users, reasons, "Fetch remote server list failed",
                                  [&] { EXPECT_EQ(listings(), before); });
  EXPECT_EQ(listings(), before);

  tovtest::Progress("with room again");
  for (const fs::path& folder : {folders.settings, folders.data, folders.temp}) {
    fs::remove(folder / "filler");
    fs::remove(folder / "filler-tail");
  }
  ExpectNormalRun(users);
}

TEST(ClientDiskTest, ReadOnlySettingsFolderGivesClearErrorsAndTheNextStartWorks) {
  if (!tovtest::InPrivateMounts()) return;
  if (!tovtest::InPrivateSessionBus()) return;
  ClientFolders folders;
  folders.Mount();
  SetUsersOwnSettings();
  Network network;
  Network::UseTransport("CoreTransport");
  const DesktopSnapshot users;
  ExpectNormalRun(users);

  tovtest::Progress("with the settings folder read-only");
  tovtest::RemountReadOnly(folders.settings, true);
  const std::string before = Listing(folders.settings);
  // The store refuses the record of what the client applies, so the attempt
  // ends before the desktop is changed.
  const std::string refusal =
      "WriteRegistryStringValue error: 5, 30 (access denied: " + (folders.settings / "registry.db").string() +
      ": read-only file system)";
  ExpectClearFailureWithoutDamage(users, {refusal}, "Tovrane Tunnel disconnected.",
                                  [&] { EXPECT_EQ(Listing(folders.settings), before); });
  EXPECT_EQ(Listing(folders.settings), before);

  tovtest::Progress("with the settings folder writable again");
  tovtest::RemountReadOnly(folders.settings, false);
  ExpectNormalRun(users);
}

}  // namespace

namespace {

void SetStoredValue(const std::string& name, platform::RegistryValue value) {
  ASSERT_EQ(platform::RegistrySetValue(platform::Hive::CurrentUser, kRegistrySettingsKey, name, value), 0);
}

platform::RegistryValue Text(const std::string& text) {
  return {platform::RegistryType::String, text + '\0'};
}

// A file the client relies on, damaged before it starts: each case gives a clear
// error or falls back, the client never crashes and ends cleanly, and the
// desktop gets the user's own settings back.
TEST(ClientCorruptionTest, DamagedFilesGiveClearErrorsOrFallBack) {
  struct Case {
    const char* name;
    std::function<void(const ServerEntry& relay)> damage;
    // Whether the client still connects through the relay, and a line it says.
    bool connects;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"the extracted tunnel-core copy is garbage: it is written again",
       [](const ServerEntry&) {
         const fs::path copy = *platform::PrivateTempDirectory() / "tovrane-tunnel-core.exe";
         std::ofstream(copy, std::ios::binary) << "\x7f"
                                                  "ELF garbage, not a program";
         fs::permissions(copy, fs::perms::owner_all);
       },
       true, "Tovrane Tunnel successfully connected."},
      {"stored settings of the wrong type or out of range: their defaults are used",
       [](const ServerEntry&) {
         SetStoredValue("Transport", platform::DwordValue(1));
         SetStoredValue("LocalHTTPProxyPort", Text("8080"));
         SetStoredValue("LocalSOCKSProxyPort", platform::DwordValue(70000));
         SetStoredValue("SSHParentProxyHostname", platform::DwordValue(7));
         SetStoredValue("SSHParentProxyPort", Text("x"));
         SetStoredValue("SkipAutoConnect", Text("1"));
         SetStoredValue("EgressRegion", platform::DwordValue(3));
       },
       true, "Tovrane Tunnel successfully connected."},
      {"a stored server list with a line cut short: the line is dropped, the relay kept",
       [](const ServerEntry& relay) {
         const std::string line = ServerList::EncodeServerEntries({relay});
         bool tooLarge = false;
         ASSERT_TRUE(
             WriteRegistryStringValue("ServersCoreTransport", line.substr(0, 41) + "\n" + line, tooLarge));
       },
       true, "Dropping damaged line 1 of the System Server List: Dehexlify: odd length"},
      // Last: what the store held is gone, so the client runs on a new one with
      // the built-in servers and its defaults.
      {"the settings store is not a database: it is set aside and a new one started",
       [](const ServerEntry&) {
         std::ofstream(platform::RegistryStorePath(platform::Hive::CurrentUser),
                       std::ios::binary | std::ios::trunc)
             << std::string(8192, '\x5a');
       },
       false, "Client Version: "},
  };
  if (!tovtest::InPrivateSessionBus()) return;
  SetUsersOwnSettings();
  const DesktopSnapshot users;
  Network network;
  Network::UseTransport("CoreTransport");
  const ServerEntry relay = ServerList("CoreTransport", "").GetList().at(0);
  ExpectNormalRun(users);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovtest::Progress(c.name);
    // Each case starts from a good store.
    ServerList("CoreTransport", "").WriteListToSystem({relay});
    Network::UseTransport("CoreTransport");
    c.damage(relay);
    tovtest::ClientProgram client;
    EXPECT_TRUE(client.WaitForLines(c.line, 1, kDeadline)) << client.Output();
    if (c.connects) {
      EXPECT_TRUE(client.WaitForConnected(0, kDeadline).has_value()) << client.Output();
    }
    EXPECT_EQ(client.Terminate(30s), 0) << client.Output();
    EXPECT_EQ(tovtest::DesktopProxyDump(), users.settings);
  }
  EXPECT_TRUE(fs::exists(platform::RegistryStorePath(platform::Hive::CurrentUser) + ".damaged"));
}

}  // namespace
