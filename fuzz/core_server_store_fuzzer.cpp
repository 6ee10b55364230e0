// Feeds fuzzed text to the tunnel-core's readers of server lists: as the store
// of servers learnt from remote lists (a file of hex lines in its data folder)
// and, with each line hex-encoded, as the payload of a remote list added to it.
// Each entry read is then judged as the program judges it (its protocols, its
// pinned host key, its meek endpoints). Beyond not crashing, the properties:
// every line that is not blank is an entry or a problem; the store reads as the
// file's text decodes; an added list adds exactly its entries of addresses the
// store lacks, once each, in order, and the store then reads as what it held
// followed by them; adding the same list again adds nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "encoding/encoding.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/private_home.h"
#include "helpers/tunnel-core/host_key_pin.h"
#include "helpers/tunnel-core/meek_stream.h"
#include "helpers/tunnel-core/protocol_choice.h"
#include "helpers/tunnel-core/remote_servers.h"
#include "helpers/tunnel-core/server_choice.h"

namespace {

using fuzzinput::LinesOf;

namespace fs = std::filesystem;
using tunnelcore::TunnelProtocol;

size_t EntryLines(const std::string& text) {
  const std::vector<std::string> lines = LinesOf(text);
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [](const std::string& line) { return line != "" && line != "\r"; }));
}

std::vector<std::string> AddressesOf(const std::vector<ServerEntry>& entries) {
  std::vector<std::string> addresses;
  for (const ServerEntry& entry : entries) addresses.push_back(entry.ipAddress);
  return addresses;
}

std::vector<ServerEntry> Decoded(const std::string& text) {
  std::vector<std::string> problems;
  const std::vector<ServerEntry> entries = tunnelcore::DecodeServerList(text, problems);
  if (entries.size() + problems.size() != EntryLines(text)) std::abort();
  return entries;
}

void CheckMeekEndpoint(const ServerEntry& entry, TunnelProtocol protocol) {
  // A fronted entry's address is picked at random; with one it is always that one.
  if (protocol == TunnelProtocol::FrontedMeek && entry.meekFrontingAddresses.size() != 1) return;
  std::string error;
  const std::optional<tunnelcore::MeekEndpoint> endpoint =
      tunnelcore::MeekEndpointFor(entry, protocol, error);
  if (!endpoint) {
    if (error.empty()) std::abort();
    return;
  }
  if ((!endpoint->url.starts_with("http://") && !endpoint->url.starts_with("https://")) ||
      endpoint->peerAddress.empty() || endpoint->cookiePublicKey.size() != 32) {
    std::abort();
  }
}

void Judge(const ServerEntry& entry) {
  tunnelcore::UnusableReason(entry);
  tunnelcore::DecodeHostKeyPin(entry.sshHostKey);
  for (const TunnelProtocol protocol : tunnelcore::OfferedProtocols(entry)) {
    const int port = tunnelcore::ProtocolPort(protocol, entry);
    if (port <= 0 || port > 65535) std::abort();
    if (protocol != TunnelProtocol::Ssh && protocol != TunnelProtocol::ObfuscatedSsh) {
      CheckMeekEndpoint(entry, protocol);
    }
  }
}

std::string HexEachLine(const std::string& text) {
  std::string encoded;
  for (const std::string& line : LinesOf(text)) encoded += Hexlify(line) + "\n";
  return encoded;
}

const fs::path& StoreFolder() {
  static const fs::path folder = fs::path(std::getenv("HOME")) / "data";
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  UsePrivateHome("core_server_store_fuzzer");
  fs::create_directories(StoreFolder());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<ServerEntry> stored = Decoded(text);
  const std::string payload = HexEachLine(text);
  const std::vector<ServerEntry> listed = Decoded(payload);
  for (const ServerEntry& entry : stored) Judge(entry);
  for (const ServerEntry& entry : listed) Judge(entry);

  std::ofstream(StoreFolder() / "remote_servers", std::ios::binary | std::ios::trunc) << text;
  const tunnelcore::RemoteServerStore store(StoreFolder());
  std::vector<std::string> problems;
  const std::vector<std::string> before = AddressesOf(store.Read(problems));
  if (before != AddressesOf(stored)) std::abort();

  std::vector<std::string> expected = before;
  std::vector<std::string> added;
  for (const std::string& address : AddressesOf(listed)) {
    if (std::find(expected.begin(), expected.end(), address) != expected.end()) continue;
    expected.push_back(address);
    added.push_back(address);
  }
  bool written = false;
  if (AddressesOf(store.Add(payload, problems, written)) != added || !written) std::abort();
  if (AddressesOf(store.Read(problems)) != expected) std::abort();
  if (!store.Add(payload, problems, written).empty() || !written) std::abort();
  return 0;
}
