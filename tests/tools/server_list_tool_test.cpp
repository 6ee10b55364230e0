// The server list tool as a real process on the sandbox's stored list: what it
// adds, shows and removes, and the secrets it takes only from a private file.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/server_entry.h"
#include "encoding/encoding.h"
#include "servers/server_list.h"
#include "tests/support/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* kPassword = "a-password-nobody-should-see";

struct ToolRun {
  int exitCode = -1;
  std::string output;  // standard output and error together
};

// Runs the tool with the lines written to its standard input.
ToolRun Tool(std::vector<std::string> arguments, const std::string& input = "") {
  arguments.insert(arguments.begin(), TOV_SERVER_LIST_TOOL);
  tovtest::ChildOptions options;
  options.inputPipe = true;
  tovtest::ChildProcess child(arguments, options);
  if (!input.empty()) child.Write(input);
  child.CloseInput();
  ToolRun run;
  run.output = child.ReadAll();
  run.exitCode = child.Wait().value_or(-1);
  return run;
}

fs::path WriteFile(const std::string& name, const std::string& text, mode_t mode) {
  const fs::path path = tovtest::SandboxRoot() / name;
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
  return path;
}

std::vector<std::string> AddServerArguments(const fs::path& secretsFile) {
  return {"add-server",
          "--address",
          "127.0.0.1",
          "--web-port",
          "18443",
          "--web-certificate-file",
          WriteFile("certificate.b64", "Q0VSVElGSUNBVEU=\n", 0644).string(),
          "--ssh-port",
          "18022",
          "--ssh-username",
          "demo",
          "--ssh-host-key-file",
          WriteFile("host_key.b64", "SE9TVEtFWQ==\n", 0644).string(),
          "--secrets-file",
          secretsFile.string()};
}

std::string SecretsText() {
  return std::string("web-secret=") + kSecret + "\nssh-password=" + kPassword + "\n";
}

ServerEntry Server(const std::string& address) {
  ServerEntry entry;
  entry.ipAddress = address;
  entry.region = "CA";
  entry.webServerPort = 443;
  entry.webServerSecret = "s";
  entry.webServerCertificate = "c";
  entry.sshPort = 22;
  entry.capabilities = {"SSH"};
  return entry;
}

std::vector<std::string> Addresses(const ServerEntries& entries) {
  std::vector<std::string> addresses;
  for (const ServerEntry& entry : entries) addresses.push_back(entry.ipAddress);
  return addresses;
}

TEST(ServerListToolTest, AddsAServerWithSecretsFromItsFileAndListsItFirstWithoutThem) {
  // A server given on standard input goes first, until the demo relay comes.
  const ToolRun piped = Tool({"add"}, Hexlify(Server("192.0.2.7").ToString()) + "\n");
  ASSERT_EQ(piped.exitCode, 0) << piped.output;

  const ToolRun added = Tool(AddServerArguments(WriteFile("secrets", SecretsText(), 0600)));
  ASSERT_EQ(added.exitCode, 0) << added.output;

  const ServerEntries stored = ServerList("CoreTransport").GetList();
  ASSERT_EQ(Addresses(stored), (std::vector<std::string>{"127.0.0.1", "192.0.2.7"}));
  EXPECT_EQ(stored[0].webServerSecret, kSecret);
  EXPECT_EQ(stored[0].sshPassword, kPassword);
  EXPECT_EQ(stored[0].webServerCertificate, "Q0VSVElGSUNBVEU=");
  EXPECT_EQ(stored[0].sshHostKey, "SE9TVEtFWQ==");

  const ToolRun listed = Tool({"list"});
  ASSERT_EQ(listed.exitCode, 0) << listed.output;
  EXPECT_EQ(listed.output,
            "the CoreTransport list:\n"
            "1. 127.0.0.1 web 18443, SSH 18022, region -, offers SSH,handshake\n"
            "2. 192.0.2.7 web 443, SSH 22, region CA, offers SSH\n"
            "the VPN list is empty\n");
  EXPECT_EQ(Tool({"list", "--transport", "VPN"}).output, "the VPN list is empty\n");
}

TEST(ServerListToolTest, RefusesSecretsOthersCouldReadOrThatAreMissing) {
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::string complaint;
  };
  const std::string shared = "may be read or changed by others";
  const Case cases[] = {
      {"readable by everyone", SecretsText(), 0644, shared},
      {"readable by the group", SecretsText(), 0640, shared},
      {"writable by others", SecretsText(), 0602, shared},
      {"without the SSH password", std::string("web-secret=") + kSecret + "\n", 0600,
       "the secrets file has no line ssh-password="},
      {"with an empty web secret", std::string("web-secret=\nssh-password=") + kPassword + "\n", 0600,
       "the secrets file has no line web-secret="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = Tool(AddServerArguments(WriteFile("secrets", c.text, c.mode)));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find(c.complaint), std::string::npos) << run.output;
    EXPECT_TRUE(ServerList("CoreTransport").GetList().empty());
  }
  // The secrets have no place on a command line, where every user can read them.
  std::vector<std::string> arguments = AddServerArguments(WriteFile("secrets", SecretsText(), 0600));
  arguments.erase(arguments.end() - 2, arguments.end());
  arguments.insert(arguments.end(), {"--web-secret", kSecret, "--ssh-password", kPassword});
  EXPECT_EQ(Tool(arguments).exitCode, 2);
}

TEST(ServerListToolTest, RemovesTheServerOfAnAddressFromEveryListAndLeavesTheOrderOfTheRest) {
  // The client copies the servers it learns of into each transport's list.
  for (const char* transport : {"CoreTransport", "VPN"}) {
    ServerList(transport).WriteListToSystem({Server("192.0.2.1"), Server("192.0.2.2"), Server("192.0.2.3")});
  }
  const ToolRun fromOne = Tool({"remove", "--transport", "VPN", "--address", "192.0.2.3"});
  EXPECT_EQ(fromOne.exitCode, 0) << fromOne.output;
  EXPECT_EQ(fromOne.output, "removed 192.0.2.3 from the VPN list\n");

  const ToolRun removed = Tool({"remove", "--address", "192.0.2.2"});
  EXPECT_EQ(removed.exitCode, 0) << removed.output;
  EXPECT_EQ(removed.output,
            "removed 192.0.2.2 from the CoreTransport list\nremoved 192.0.2.2 from the VPN list\n");
  EXPECT_EQ(Addresses(ServerList("CoreTransport").GetList()),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.3"}));
  EXPECT_EQ(Addresses(ServerList("VPN").GetList()), (std::vector<std::string>{"192.0.2.1"}));

  const ToolRun again = Tool({"remove", "--address", "192.0.2.2"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.output.find("no server at 192.0.2.2 in the CoreTransport or the VPN list"),
            std::string::npos)
      << again.output;
  EXPECT_EQ(Tool({"remove"}).exitCode, 2);
  EXPECT_EQ(Addresses(ServerList("CoreTransport").GetList()),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.3"}));
}

// A wrong option or list is refused, not ignored: a typing slip would otherwise
// change or show another list than the one meant.
TEST(ServerListToolTest, RefusesOptionsAndListsItDoesNotKnowAndShowsItsUsageWhenAsked) {
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string said;
  };
  const Case cases[] = {
      {{"list", "--transport", "Tunnel"},
       2,
       "--transport Tunnel: there is no such list (CoreTransport or VPN)"},
      {{"add", "--transport", "vpn"}, 2, "--transport vpn: there is no such list"},
      {{"list", "--address", "192.0.2.1"}, 2, "list takes no option --address"},
      {{"remove", "--adress", "192.0.2.1"}, 2, "remove takes no option --adress"},
      {{"print-server", "--web-secret", kSecret}, 2, "print-server takes no option --web-secret"},
      {{"--help"}, 0, "usage: tovrane3-server-list add"},
      {{}, 2, "usage: tovrane3-server-list add"},
  };
  ServerList("CoreTransport").WriteListToSystem({Server("192.0.2.1")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "no arguments" : c.arguments[0] + " " + c.arguments.back());
    const ToolRun run = Tool(c.arguments, "");
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
  }
  EXPECT_EQ(Addresses(ServerList("CoreTransport").GetList()), (std::vector<std::string>{"192.0.2.1"}));
}

}  // namespace
