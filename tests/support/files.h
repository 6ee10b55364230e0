#pragma once
// Whole files as the tests read them back.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tovtest {

// The bytes of the file; empty when there is none.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace tovtest
