#pragma once
// The routes of a split tunnel: address blocks ("192.0.2.0/24", "2001:db8::/32",
// one a line; a bare address is a block of one) whose destinations are reached
// directly instead of through the tunnel. The table is made once and then only
// read.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tunnelcore {

class RouteTable {
 public:
  // The blocks of the text; lines that are not blocks are skipped and named in
  // `problems`. Blank lines and lines starting with "#" are ignored.
  static RouteTable Parse(const std::string& text, std::vector<std::string>& problems);

  // True for an address in text form (IPv4, or IPv6 with or without brackets)
  // inside one of the blocks; false for anything else, host names included.
  bool Contains(const std::string& address) const;
  size_t Size() const { return blocks_.size(); }

 private:
  // IPv4 blocks are kept as IPv4-mapped IPv6 ones, so one comparison serves both.
  struct Block {
    std::array<uint8_t, 16> prefix{};
    int bits = 0;
  };
  static std::optional<Block> ParseBlock(const std::string& text);

  std::vector<Block> blocks_;
};

// The 16 bytes of an address in text form, IPv4 as IPv4-mapped; nullopt when the
// text is not an address.
std::optional<std::array<uint8_t, 16>> AddressBytes(const std::string& address);

}  // namespace tunnelcore
