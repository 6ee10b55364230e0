#pragma once
// The values the registry crash test writes: each names its generation and fills
// the rest with bytes derived from it, so a torn or mixed value cannot pass for a
// whole one.

#include <cstdint>
#include <optional>
#include <string>

namespace platformtest {

inline char GenerationByte(std::uint64_t generation, size_t index) {
  return static_cast<char>((generation * 131 + index * 7) & 0xFF);
}

inline std::string GenerationValue(std::uint64_t generation, size_t bytes) {
  std::string value = "generation " + std::to_string(generation) + ";";
  for (size_t i = value.size(); i < bytes; ++i) value += GenerationByte(generation, i);
  return value;
}

// The generation of a whole value; nullopt for anything else.
inline std::optional<std::uint64_t> ParseGeneration(const std::string& value, size_t bytes) {
  const std::string prefix = "generation ";
  if (value.size() != bytes || value.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  size_t end = value.find(';');
  if (end == std::string::npos) return std::nullopt;
  std::uint64_t generation = std::stoull(value.substr(prefix.size(), end - prefix.size()));
  return value == GenerationValue(generation, bytes) ? std::optional(generation) : std::nullopt;
}

}  // namespace platformtest
