// tovrane3-server-list: puts a server at the front of the user's stored server
// list, so that the client tries it first. Used by ./run for its local demo relay
// and handy when testing against a server of one's own.
//
//   tovrane3-server-list add [--transport NAME] HEXLINE...
//   tovrane3-server-list add-server [--transport NAME] --address A --web-port P
//       --web-secret S --web-certificate-file F --ssh-port P --ssh-username U
//       --ssh-password W --ssh-host-key-file F [--ossh-port P --ossh-key K]
//       [--meek-port P --meek-public-key-file F --meek-obfuscated-key K
//        [--meek-fronting-domain D --meek-fronting-host H --meek-fronting-addresses A,...]]
//       [--capabilities C,...]
//   tovrane3-server-list print-server (the options of add-server)
//
// NAME is the list of one transport ("CoreTransport", the default, or "VPN").
// add-server builds the entry of a server offering "SSH" and "handshake", and
// "OSSH" first when given its port and key; the two files hold the base64
// certificate pin and the base64 SSH host key blob. print-server writes that
// entry's hex line to standard output instead of storing it. The meek options
// add "UNFRONTED-MEEK-HTTPS" and "UNFRONTED-MEEK" (the public key file holds the
// base64 cookie key), and with the fronting ones "FRONTED-MEEK"; a fronting
// address may end in ":port". --capabilities replaces the list so made.
// Exit codes: 0 done, 1 failed (reason on standard error), 2 wrong usage.

#include <cstdio>
#include <exception>
#include <fstream>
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

int Usage() {
  std::fprintf(stderr,
               "usage: tovrane3-server-list add [--transport NAME] HEXLINE...\n"
               "       tovrane3-server-list add-server [--transport NAME] --address A --web-port P\n"
               "           --web-secret S --web-certificate-file F --ssh-port P --ssh-username U\n"
               "           --ssh-password W --ssh-host-key-file F [--ossh-port P --ossh-key K]\n"
               "           [--meek-port P --meek-public-key-file F --meek-obfuscated-key K\n"
               "            [--meek-fronting-domain D --meek-fronting-host H --meek-fronting-addresses A,...]]\n"
               "           [--capabilities C,...]\n"
               "       tovrane3-server-list print-server (the options of add-server)\n");
  return 2;
}

// The file's text without surrounding white space.
std::string ReadTrimmed(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  std::string value = text.str();
  const auto first = value.find_first_not_of(" \t\r\n");
  const auto last = value.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

std::string Required(const std::map<std::string, std::string>& options, const std::string& name) {
  const auto found = options.find(name);
  if (found == options.end() || found->second.empty()) throw std::invalid_argument("--" + name);
  return found->second;
}

int RequiredPort(const std::map<std::string, std::string>& options, const std::string& name) {
  const std::string text = Required(options, name);
  if (text.find_first_not_of("0123456789") != std::string::npos || text.size() > 5 || std::stoi(text) < 1 ||
      std::stoi(text) > 65535) {
    throw std::invalid_argument("--" + name);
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

std::string ServerLine(const std::map<std::string, std::string>& options) {
  ServerEntry entry;
  entry.ipAddress = Required(options, "address");
  entry.webServerPort = RequiredPort(options, "web-port");
  entry.webServerSecret = Required(options, "web-secret");
  entry.webServerCertificate = ReadTrimmed(Required(options, "web-certificate-file"));
  entry.sshPort = RequiredPort(options, "ssh-port");
  entry.sshUsername = Required(options, "ssh-username");
  entry.sshPassword = Required(options, "ssh-password");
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

void AddToFront(const std::string& transport, const std::vector<std::string>& lines) {
  ServerEntries entries;
  for (const std::string& line : lines) entries.push_back(ReadServerEntryLine(line));
  ServerList list(transport);
  const int added = list.AddEntriesToList(lines, std::nullopt);
  list.MoveEntriesToFront(entries, true);
  std::printf("%d new, %zu at the front of the %s list\n", added, entries.size(), transport.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty() ||
      (arguments[0] != "add" && arguments[0] != "add-server" && arguments[0] != "print-server")) {
    return Usage();
  }
  std::map<std::string, std::string> options{{"transport", "CoreTransport"}};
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
    if (arguments[0] != "add") {
      if (!lines.empty()) return Usage();
      lines.push_back(ServerLine(options));
    }
    if (arguments[0] == "print-server") {
      std::printf("%s\n", lines.front().c_str());
      return 0;
    }
    if (lines.empty()) return Usage();
    AddToFront(options["transport"], lines);
    return 0;
  } catch (const std::invalid_argument& missing) {
    std::fprintf(stderr, "tovrane3-server-list: %s is missing or wrong\n", missing.what());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tovrane3-server-list: %s\n", error.what());
    return 1;
  }
}
