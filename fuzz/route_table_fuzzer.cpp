// Reads fuzzed text as the routes of a split tunnel (as the routes package
// brings them), and each of its lines as an address to look up. Beyond not
// crashing, the properties: every line but the blank and comment ones is either
// a block or a problem; a block holds its own address and not the address with
// the last bit of its prefix flipped; what reads as an address reads the same when written in its
// standard form; and what does not read as an address is in no block.

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "helpers/tunnel-core/route_table.h"

namespace {

using fuzzinput::LinesOf;

using tunnelcore::AddressBytes;
using tunnelcore::RouteTable;

std::string Trimmed(const std::string& line) {
  const size_t begin = line.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  return line.substr(begin, line.find_last_not_of(" \t\r") - begin + 1);
}

bool IsMapped(const std::array<uint8_t, 16>& bytes) {
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::equal(kMapped.begin(), kMapped.end(), bytes.begin());
}

// The address in its standard text form: dotted for IPv4 (kept as mapped).
std::string TextOf(const std::array<uint8_t, 16>& bytes, bool v4) {
  char text[INET6_ADDRSTRLEN] = {};
  if (v4) {
    inet_ntop(AF_INET, bytes.data() + 12, text, sizeof(text));
  } else {
    inet_ntop(AF_INET6, bytes.data(), text, sizeof(text));
  }
  return text;
}

void CheckAddress(const std::string& address) {
  const std::optional<std::array<uint8_t, 16>> bytes = AddressBytes(address);
  if (!bytes) return;
  const bool v4 = IsMapped(*bytes) && address.find(':') == std::string::npos;
  if (AddressBytes(TextOf(*bytes, v4)) != bytes) std::abort();
}

// A line that is a block, as a table of its own.
void CheckBlock(const std::string& line) {
  std::vector<std::string> problems;
  const RouteTable table = RouteTable::Parse(line, problems);
  if (table.Size() + problems.size() != 1) std::abort();
  if (table.Size() == 0) return;
  const std::string address = line.substr(0, line.find('/'));
  const std::optional<std::array<uint8_t, 16>> bytes = AddressBytes(address);
  if (!bytes || !table.Contains(address)) std::abort();
  const bool v4 = address.find(':') == std::string::npos;
  const int width = v4 ? 32 : 128;
  const int bits = line.find('/') == std::string::npos ? width : std::stoi(line.substr(line.find('/') + 1));
  if (bits < 0 || bits > width) std::abort();
  if (bits == 0) return;
  std::array<uint8_t, 16> outside = *bytes;
  const int flipped = (v4 ? 96 : 0) + bits - 1;
  outside[static_cast<size_t>(flipped / 8)] ^= static_cast<uint8_t>(0x80 >> (flipped % 8));
  if (table.Contains(TextOf(outside, v4))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> problems;
  const RouteTable table = RouteTable::Parse(text, problems);
  size_t routes = 0;
  for (const std::string& line : LinesOf(text)) {
    const std::string trimmed = Trimmed(line);
    CheckAddress(trimmed);
    if (!AddressBytes(trimmed) && table.Contains(trimmed)) std::abort();
    if (trimmed.empty() || trimmed.front() == '#') continue;
    ++routes;
    CheckBlock(trimmed);
  }
  if (table.Size() + problems.size() != routes) std::abort();
  return 0;
}
