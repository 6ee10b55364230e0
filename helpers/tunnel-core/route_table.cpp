/*
 * Turns a text list of address blocks into bit prefixes and tests addresses against them. Blocks
 * and looked-up addresses both pass through AddressBytes, so they meet in the same 16-byte form
 * and SamePrefix can compare them bit for bit. Parse keeps the good lines in their order and
 * reports the others by line number; a lookup then scans the blocks until one matches.
 */
#include "helpers/tunnel-core/route_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace tunnelcore {
namespace {

constexpr int kMappedPrefixBits = 96;

std::string Trimmed(const std::string& text) {
  constexpr const char* kSpace = " \t\r";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// Compares the whole bytes first, then the leading bits of the next one: for 20 bits, two bytes
// and then the third under the mask 0xF0. The early return when no bits are left over also keeps a
// 128-bit prefix from reading index 16, past the end of the array.
bool SamePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[static_cast<size_t>(whole)] & mask) == (b[static_cast<size_t>(whole)] & mask);
}

}  // namespace

std::optional<std::array<uint8_t, 16>> AddressBytes(const std::string& address) {
  std::string text = address;
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::array<uint8_t, 16> bytes{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    std::memcpy(bytes.data() + 12, &v4, 4);
    return bytes;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(bytes.data(), &v6, 16);
    return bytes;
  }
  return std::nullopt;
}

std::optional<RouteTable::Block> RouteTable::ParseBlock(const std::string& text) {
  const size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  const std::optional<std::array<uint8_t, 16>> bytes = AddressBytes(address);
  if (!bytes) return std::nullopt;
  const bool v4 = address.find(':') == std::string::npos;
  const int width = v4 ? 32 : 128;
  int bits = width;
  if (slash != std::string::npos) {
    const std::string length = text.substr(slash + 1);
    // One to three digits and nothing else: stoi below can then neither throw nor overflow, and a
    // sign or a blank is refused.
    if (length.empty() || length.size() > 3 ||
        !std::all_of(length.begin(), length.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return std::nullopt;
    }
    bits = std::stoi(length);
    if (bits > width) return std::nullopt;
  }
  return Block{*bytes, v4 ? kMappedPrefixBits + bits : bits};
}

RouteTable RouteTable::Parse(const std::string& text, std::vector<std::string>& problems) {
  RouteTable table;
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    line = Trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    if (const std::optional<Block> block = ParseBlock(line)) {
      table.blocks_.push_back(*block);
    } else {
      problems.push_back("routes line " + std::to_string(number) + " is not an address block");
    }
  }
  return table;
}

bool RouteTable::Contains(const std::string& address) const {
  const std::optional<std::array<uint8_t, 16>> bytes = AddressBytes(address);
  if (!bytes) return false;
  return std::any_of(blocks_.begin(), blocks_.end(),
                     [&](const Block& block) { return SamePrefix(*bytes, block.prefix, block.bits); });
}

}  // namespace tunnelcore
