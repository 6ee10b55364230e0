// tovrane3-server-list: shows and changes the user's stored server list, whose
// front the client tries first. Used by ./run for its local demo relay and handy
// when testing against a server of one's own.
//
//   tovrane3-server-list add [--transport NAME] [HEXLINE...]
//   tovrane3-server-list add-server [--transport NAME] --address A --web-port P
//       --web-certificate-file F --ssh-port P --ssh-username U
//       --ssh-host-key-file F --secrets-file F [--ossh-port P --ossh-key K]
//       [--meek-port P --meek-public-key-file F --meek-obfuscated-key K
//        [--meek-fronting-domain D --meek-fronting-host H --meek-fronting-addresses A,...]]
//       [--capabilities C,...]
//   tovrane3-server-list print-server (the options of add-server)
//   tovrane3-server-list list [--transport NAME]
//   tovrane3-server-list remove [--transport NAME] --address A
//   tovrane3-server-list --help
//
// NAME is the list of one transport ("CoreTransport" or "VPN"); the adding
// commands use CoreTransport's unless told, list and remove every list (the
// client copies the servers it learns of into each). add puts the entries at the front; without HEXLINEs it
// reads them from standard input, one a line, since every user can read a command line. add-server builds the
// entry of a server offering "SSH" and "handshake", and "OSSH" first when given its port and key; its two
// files hold the base64 certificate pin and the base64 SSH host key blob, and the secrets file, which only
// its owner may read, the lines "web-secret=S" and "ssh-password=W". The meek options add
// "UNFRONTED-MEEK-HTTPS" and "UNFRONTED-MEEK" (the public key file holds the
// base64 cookie key), and with the fronting ones "FRONTED-MEEK"; a fronting
// address may end in ":port". --capabilities replaces the list so made.
// print-server writes that entry's hex line to standard output instead of
// storing it. list shows the lists in order, without secrets; remove takes the
// servers of that address out of them.
// Exit codes: 0 done, 1 failed (reason on standard error), 2 wrong usage.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/server_entry.h"
#include "encoding/encoding.h"
#include "servers/server_entry_line.h"
#include "servers/server_list.h"

namespace {

using Options = std::map<std::string, std::string>;

constexpr char kUsage[] =
    "usage: tovrane3-server-list add [--transport NAME] [HEXLINE...]\n"
    "       tovrane3-server-list add-server [--transport NAME] --address A --web-port P\n"
    "           --web-certificate-file F --ssh-port P --ssh-username U\n"
    "           --ssh-host-key-file F --secrets-file F [--ossh-port P --ossh-key K]\n"
    "           [--meek-port P --meek-public-key-file F --meek-obfuscated-key K\n"
    "            [--meek-fronting-domain D --meek-fronting-host H --meek-fronting-addresses A,...]]\n"
    "           [--capabilities C,...]\n"
    "       tovrane3-server-list print-server (the options of add-server)\n"
    "       tovrane3-server-list list [--transport NAME]\n"
    "       tovrane3-server-list remove [--transport NAME] --address A\n"
    "NAME: CoreTransport or VPN; list and remove take every list unless given one.\n";

const std::vector<std::string> kTransports = {"CoreTransport", "VPN"};

// The options each command takes.
const std::map<std::string, std::vector<std::string>> kCommandOptions = {
    {"add", {"transport"}},
    {"add-server",
     {"transport", "address", "web-port", "web-certificate-file", "ssh-port", "ssh-username",
      "ssh-host-key-file", "secrets-file", "ossh-port", "ossh-key", "meek-port", "meek-public-key-file",
      "meek-obfuscated-key", "meek-fronting-domain", "meek-fronting-host", "meek-fronting-addresses",
      "capabilities"}},
    {"list", {"transport"}},
    {"remove", {"transport", "address"}},
};

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

std::string Trimmed(const std::string& value) {
  const auto first = value.find_first_not_of(" \t\r\n");
  const auto last = value.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

// The file's text without surrounding white space.
std::string ReadTrimmed(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  return Trimmed(text.str());
}

std::string Required(const Options& options, const std::string& name) {
  const auto found = options.find(name);
  if (found == options.end() || found->second.empty())
    throw std::invalid_argument("--" + name + " is missing");
  return found->second;
}

int RequiredPort(const Options& options, const std::string& name) {
  const std::string text = Required(options, name);
  if (text.find_first_not_of("0123456789") != std::string::npos || text.size() > 5 || std::stoi(text) < 1 ||
      std::stoi(text) > 65535) {
    throw std::invalid_argument("--" + name + " " + text + " is no port number");
  }
  return std::stoi(text);
}

std::vector<std::string> List(const std::string& text) {
  std::vector<std::string> items;
  std::istringstream stream(text);
  for (std::string item; std::getline(stream, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// The "name=value" lines of a file that only its owner can read or change: the
// secrets it holds would otherwise be no secret.
Options ReadSecrets(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot read " + path);
  if ((info.st_mode & 077) != 0) {
    throw std::runtime_error(path +
                             " may be read or changed by others; it must be readable by its owner only "
                             "(chmod 600)");
  }
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  Options secrets;
  for (std::string line; std::getline(file, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos)
      secrets[Trimmed(line.substr(0, equals))] = Trimmed(line.substr(equals + 1));
  }
  return secrets;
}

std::string Secret(const Options& secrets, const std::string& name) {
  const auto found = secrets.find(name);
  if (found == secrets.end() || found->second.empty()) {
    throw std::runtime_error("the secrets file has no line " + name + "=...");
  }
  return found->second;
}

std::string ServerLine(const Options& options) {
  const Options secrets = ReadSecrets(Required(options, "secrets-file"));
  ServerEntry entry;
  entry.ipAddress = Required(options, "address");
  entry.webServerPort = RequiredPort(options, "web-port");
  entry.webServerSecret = Secret(secrets, "web-secret");
  entry.webServerCertificate = ReadTrimmed(Required(options, "web-certificate-file"));
  entry.sshPort = RequiredPort(options, "ssh-port");
  entry.sshUsername = Required(options, "ssh-username");
  entry.sshPassword = Secret(secrets, "ssh-password");
  entry.sshHostKey = ReadTrimmed(Required(options, "ssh-host-key-file"));
  entry.capabilities = {"SSH", "handshake"};
  if (options.count("ossh-port") || options.count("ossh-key")) {
    entry.sshObfuscatedPort = RequiredPort(options, "ossh-port");
    entry.sshObfuscatedKey = Required(options, "ossh-key");
    entry.capabilities.insert(entry.capabilities.begin(), "OSSH");
  }
  entry.meekServerPort = -1;
  if (options.count("meek-port")) {
    entry.meekServerPort = RequiredPort(options, "meek-port");
    entry.meekCookieEncryptionPublicKey = ReadTrimmed(Required(options, "meek-public-key-file"));
    entry.meekObfuscatedKey = Required(options, "meek-obfuscated-key");
    entry.capabilities.insert(entry.capabilities.end() - 2, {"UNFRONTED-MEEK-HTTPS", "UNFRONTED-MEEK"});
    if (options.count("meek-fronting-domain")) {
      entry.meekFrontingDomain = Required(options, "meek-fronting-domain");
      entry.meekFrontingHost = Required(options, "meek-fronting-host");
      entry.meekFrontingAddresses = List(Required(options, "meek-fronting-addresses"));
      entry.capabilities.insert(entry.capabilities.end() - 4, "FRONTED-MEEK");
    }
  }
  if (options.count("capabilities")) entry.capabilities = List(Required(options, "capabilities"));
  return Hexlify(entry.ToString());
}

std::vector<std::string> LinesOfStandardInput() {
  std::vector<std::string> lines;
  for (std::string line; std::getline(std::cin, line);) {
    if (!Trimmed(line).empty()) lines.push_back(Trimmed(line));
  }
  return lines;
}

void AddToFront(const std::string& transport, const std::vector<std::string>& lines) {
  ServerEntries entries;
  for (const std::string& line : lines) entries.push_back(ReadServerEntryLine(line));
  ServerList list(transport);
  const int added = list.AddEntriesToList(lines, std::nullopt);
  list.MoveEntriesToFront(entries, true);
  std::printf("%d new, %zu at the front of the %s list\n", added, entries.size(), transport.c_str());
}

void PrintList(const std::string& transport, bool headed) {
  const ServerEntries entries = ServerList(transport).GetList();
  if (entries.empty()) {
    std::printf("the %s list is empty\n", transport.c_str());
  } else if (headed) {
    std::printf("the %s list:\n", transport.c_str());
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const ServerEntry& entry = entries[i];
    std::string capabilities;
    for (const std::string& capability : entry.capabilities) {
      capabilities += (capabilities.empty() ? "" : ",") + capability;
    }
    std::printf("%zu. %s web %d, SSH %d, region %s, offers %s\n", i + 1, entry.ipAddress.c_str(),
                entry.webServerPort, entry.sshPort, entry.region.empty() ? "-" : entry.region.c_str(),
                capabilities.empty() ? "nothing" : capabilities.c_str());
  }
}

void Remove(const std::vector<std::string>& transports, const std::string& address) {
  std::string searched;
  bool removed = false;
  for (const std::string& transport : transports) {
    searched += (searched.empty() ? "the " : " or the ") + transport;
    if (ServerList(transport).RemoveEntries({address}) == 0) continue;
    std::printf("removed %s from the %s list\n", address.c_str(), transport.c_str());
    removed = true;
  }
  if (!removed) throw std::runtime_error("no server at " + address + " in " + searched + " list");
}

// The lists the command works on: the one named, else every list for list and
// remove and the tunnel's for the others.
std::vector<std::string> Transports(const std::string& command, const Options& options) {
  const auto named = options.find("transport");
  if (named == options.end()) {
    if (command == "list" || command == "remove") return kTransports;
    return {kTransports.front()};
  }
  if (std::find(kTransports.begin(), kTransports.end(), named->second) == kTransports.end()) {
    throw std::invalid_argument("--transport " + named->second +
                                ": there is no such list (CoreTransport or VPN)");
  }
  return {named->second};
}

// Throws for an option the command does not take, which would otherwise be
// ignored without a word.
void CheckOptions(const std::string& command, const Options& options) {
  const std::vector<std::string>& known =
      kCommandOptions.at(command == "print-server" ? "add-server" : command);
  for (const auto& option : options) {
    if (std::find(known.begin(), known.end(), option.first) == known.end()) {
      throw std::invalid_argument(command + " takes no option --" + option.first);
    }
  }
}

int Run(const std::string& command, const Options& options, std::vector<std::string> lines) {
  CheckOptions(command, options);
  const std::vector<std::string> transports = Transports(command, options);
  if (command == "list" || command == "remove") {
    if (!lines.empty()) return Usage();
    if (command == "list") {
      for (const std::string& transport : transports) PrintList(transport, transports.size() > 1);
    } else {
      Remove(transports, Required(options, "address"));
    }
    return 0;
  }
  const std::string& transport = transports.front();
  if (command == "add-server" || command == "print-server") {
    if (!lines.empty()) return Usage();
    lines.push_back(ServerLine(options));
    if (command == "print-server") {
      std::printf("%s\n", lines.front().c_str());
      return 0;
    }
  } else if (lines.empty()) {
    lines = LinesOfStandardInput();
  }
  if (lines.empty()) return Usage();
  AddToFront(transport, lines);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::vector<std::string> commands = {"add", "add-server", "print-server", "list", "remove"};
  if (arguments.empty() || std::find(commands.begin(), commands.end(), arguments[0]) == commands.end()) {
    return Usage();
  }
  Options options;
  std::vector<std::string> lines;
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i].starts_with("--") && i + 1 < arguments.size()) {
      options[arguments[i].substr(2)] = arguments[i + 1];
      ++i;
    } else {
      lines.push_back(arguments[i]);
    }
  }
  try {
    return Run(arguments[0], options, std::move(lines));
  } catch (const std::invalid_argument& wrongUsage) {
    std::fprintf(stderr, "tovrane3-server-list: %s\n", wrongUsage.what());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tovrane3-server-list: %s\n", error.what());
    return 1;
  }
}
