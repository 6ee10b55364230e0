// Interoperability: the tunnel-core program against a stock OpenSSH sshd on a
// high loopback port, started by the test as root with its own configuration,
// host key and test user. Skipped where that is not possible.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tests/helpers/proxy-engine/proxy_test_support.h"
#include "tests/helpers/tunnel-core/tunnel_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/ports.h"
#include "tests/support/wait_for.h"

namespace helpertest {
namespace {

using tovtest::FreePort;
using tovtest::ReadFile;

using namespace std::chrono_literals;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kUser = "tovtunneltest";

// Runs the program with the text on its standard input; true when it exits 0.
bool RunWithInput(const std::vector<std::string>& arguments, const std::string& input) {
  tovtest::ChildOptions options;
  options.inputPipe = true;
  tovtest::ChildProcess child(arguments, options);
  child.Write(input);
  child.CloseInput();
  return child.Wait() == 0;
}

bool Run(const std::vector<std::string>& arguments) {
  int code = -1;
  tovtest::RunToCompletion(arguments, &code);
  return code == 0;
}

std::string RandomPassword() {
  std::random_device random;
  std::string password = "T1-";
  for (int i = 0; i < 20; ++i) password += "abcdefghijkmnopqrstuvwxyz23456789"[random() % 33];
  return password;
}

// What sshd needs that only root can provide; the reason it is missing, or empty.
std::string PrepareMachine(const std::string& password) {
  if (geteuid() != 0) return "needs root to start sshd and make a test user";
  if (!std::filesystem::exists(kSshd)) return std::string(kSshd) + " is not installed";
  std::error_code error;
  std::filesystem::create_directories("/run/sshd", error);
  std::filesystem::permissions("/run/sshd", std::filesystem::perms(0755), error);
  if (getpwnam("sshd") == nullptr &&
      !Run({"useradd", "--system", "--home-dir", "/run/sshd", "--shell", "/usr/sbin/nologin", "sshd"})) {
    return "cannot make the sshd privilege separation user";
  }
  if (getpwnam(kUser) == nullptr && !Run({"useradd", "--shell", "/usr/sbin/nologin", kUser})) {
    return "cannot make the test user";
  }
  // Also unlocks the account that useradd leaves locked.
  if (!RunWithInput({"chpasswd"}, std::string(kUser) + ":" + password + "\n")) return "chpasswd failed";
  return {};
}

struct Login {
  const char* name;
  bool pam;  // keyboard-interactive needs PAM to ask for the password
};

class Sshd {
 public:
  Sshd(const Login& login, const std::filesystem::path& folder) : folder_(folder), port_(FreePort()) {
    Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (folder / "host_key").string()});
    std::ofstream(folder / "sshd_config")
        << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (folder / "host_key").string()
        << "\nPidFile " << (folder / "sshd.pid").string() << "\nUsePAM " << (login.pam ? "yes" : "no")
        << "\nPasswordAuthentication " << (login.pam ? "no" : "yes") << "\nKbdInteractiveAuthentication "
        << (login.pam ? "yes" : "no") << "\nPubkeyAuthentication no\nStrictModes no\nAllowUsers " << kUser
        << "\nAllowTcpForwarding yes\nPermitOpen 127.0.0.1:* localhost:*\nPermitTTY no\nUseDNS no\n";
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  bool Start() {
    const std::string config = (folder_ / "sshd_config").string();
    if (!Run({kSshd, "-t", "-f", config})) return false;
    process_.emplace(
        std::vector<std::string>{kSshd, "-D", "-f", config, "-E", (folder_ / "sshd.log").string()});
    return tovtest::WaitFor([this] { return IsListening(port_); }, 20s);
  }
  int Port() const { return port_; }
  std::string HostKeyPin() const {
    const std::string line = ReadFile(folder_ / "host_key.pub");
    const size_t start = line.find(' ') + 1;
    return line.substr(start, line.find(' ', start) - start);
  }
  std::string Log() const { return ReadFile(folder_ / "sshd.log"); }

 private:
  std::filesystem::path folder_;
  int port_;
  std::optional<tovtest::ChildProcess> process_;
};

TEST(TunnelCoreSshdTest, WorksWithOpenSshOverBothLogins) {
  const std::string password = RandomPassword();
  const std::string missing = PrepareMachine(password);
  if (!missing.empty()) GTEST_SKIP() << "OpenSSH interoperability not tested: " << missing;
  Origin origin;
  for (const Login& login : {Login{"password", false}, Login{"keyboard-interactive", true}}) {
    SCOPED_TRACE(login.name);
    if (login.pam && !std::filesystem::exists("/etc/pam.d/sshd")) {
      std::cout << "[skipped] keyboard-interactive: sshd has no PAM configuration here\n";
      continue;
    }
    Sshd sshd(login, FreshFolder("sshd"));
    ASSERT_TRUE(sshd.Start()) << sshd.Log();
    ServerEntry entry;
    entry.ipAddress = "127.0.0.1";
    entry.sshPort = sshd.Port();
    entry.sshUsername = kUser;
    entry.sshPassword = password;
    entry.sshHostKey = sshd.HostKeyPin();
    entry.capabilities = {"SSH"};
    Json::Value config = NormalConfig();
    config["DisableApi"] = true;
    TunnelCoreRun run(config, std::vector<ServerEntry>{entry});
    ASSERT_TRUE(run.WaitForNotice("Tunnels", 40s, [](const Json::Value& d) { return d["count"] == 1; }))
        << run.Output() << sshd.Log();
    EXPECT_TRUE(tovtest::WaitFor(
        [&] { return sshd.Log().find(std::string("Accepted ") + login.name) != std::string::npos; }, 10s))
        << sshd.Log();
    for (const auto& [kind, port] :
         {std::pair{ProxyKind::Socks5, run.SocksPort()}, std::pair{ProxyKind::HttpForward, run.HttpPort()}}) {
      const FetchOutcome small = FetchThroughProxy(kind, port, origin.Url("/small"));
      EXPECT_EQ(small.body, "small body") << small.error;
    }
    const FetchOutcome big = FetchThroughProxy(ProxyKind::Socks5, run.SocksPort(), origin.Url("/big"));
    EXPECT_TRUE(big.body == Origin::BigBody()) << big.error << " " << big.body.size();
  }
}

}  // namespace
}  // namespace helpertest
