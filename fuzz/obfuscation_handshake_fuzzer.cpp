// Feeds fuzzed bytes to both sides of the obfuscation layer's handshake: as a
// client's first bytes read by the server, and as a server's first bytes read
// by the client, for a keyword taken from the input (its first byte says how
// long). Then the two sides shake hands through each other's first flight and
// carry the rest of the input both ways. Beyond not crashing, the properties:
// bytes that neither side made never pass as the other side (no probe passes
// without the keyword), a flight with a byte of its seed or check changed (at a
// place the input chooses) is refused, as is one for another keyword; a genuine
// flight is read with its padding's length, and what one side's keystream
// hides the other's shows again, however the bytes are split.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "helpers/tunnel-core/obfuscation_layer.h"

namespace {

using obfuscation::ClientHandshake;
using obfuscation::ServerHandshake;

void CheckProbes(const std::string& keyword, std::string_view bytes) {
  ServerHandshake server(keyword);
  if (server.ReadClientHeader(bytes.substr(0, obfuscation::kClientHeaderBytes))) std::abort();
  ClientHandshake client(keyword);
  if (client.ReadServerHeader(std::string(bytes.substr(0, obfuscation::kHeaderBytes)))) std::abort();
}

// Masks `bytes` in two parts (split where `split` says) and unmasks them whole.
void CheckLane(obfuscation::StreamCipher& send, obfuscation::StreamCipher& receive, std::string_view bytes,
               size_t split) {
  std::string carried(bytes);
  const size_t first = bytes.empty() ? 0 : split % (bytes.size() + 1);
  send.Apply(carried.data(), first);
  send.Apply(carried.data() + first, carried.size() - first);
  if (carried.size() >= 16 && carried == bytes) std::abort();
  receive.Apply(carried);
  if (carried != bytes) std::abort();
}

void CheckHandshake(const std::string& keyword, std::string_view payload, size_t place) {
  ClientHandshake client(keyword);
  const std::string& flight = client.FirstFlight();
  if (flight.size() < obfuscation::kClientHeaderBytes ||
      flight.size() > obfuscation::kClientHeaderBytes + obfuscation::kMaxPadding) {
    std::abort();
  }
  const std::string_view header = std::string_view(flight).substr(0, obfuscation::kClientHeaderBytes);

  // The seed and the check; a changed length may still name a padding.
  std::string changed(header);
  changed[place % (obfuscation::kSeedBytes + obfuscation::kCheckBytes)] ^= 0x01;
  if (ServerHandshake(keyword).ReadClientHeader(changed)) std::abort();
  if (ServerHandshake(keyword + "!").ReadClientHeader(header)) std::abort();

  ServerHandshake server(keyword);
  const std::optional<size_t> clientPadding = server.ReadClientHeader(header);
  if (clientPadding != flight.size() - obfuscation::kClientHeaderBytes) std::abort();
  server.ReadClientPadding(flight.substr(obfuscation::kClientHeaderBytes));
  const std::string answer = server.FirstFlight();
  if (answer.size() < obfuscation::kHeaderBytes) std::abort();
  const std::optional<size_t> serverPadding =
      client.ReadServerHeader(answer.substr(0, obfuscation::kHeaderBytes));
  if (serverPadding != answer.size() - obfuscation::kHeaderBytes) std::abort();
  client.ReadServerPadding(answer.substr(obfuscation::kHeaderBytes));

  obfuscation::Ciphers clientCiphers = client.TakeCiphers();
  obfuscation::Ciphers serverCiphers = server.TakeCiphers();
  CheckLane(clientCiphers.send, serverCiphers.receive, payload, place);
  CheckLane(serverCiphers.send, clientCiphers.receive, payload, place >> 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<fuzzinput::KeywordAndBytes> input = fuzzinput::SplitKeyword(data, size);
  if (!input) return 0;
  const auto& [keyword, bytes] = *input;
  CheckProbes(keyword, bytes);
  const size_t place =
      bytes.size() >= 2 ? static_cast<uint8_t>(bytes[0]) << 8 | static_cast<uint8_t>(bytes[1]) : 0;
  CheckHandshake(keyword, bytes, place);
  return 0;
}
