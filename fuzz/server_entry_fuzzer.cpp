// Reads fuzzed text as a server entry line, both as hex (as lists carry it) and
// as it stands. The documented failures are caught; anything else crashes. A line
// that reads must also survive being written and read again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "servers/server_entry.h"
#include "encoding/encoding.h"

namespace {

bool IsCorruptLineError(const std::runtime_error& error) {
  return std::string(error.what()).rfind("Server Entries are corrupt: ", 0) == 0;
}

void CheckLine(const std::string& line) {
  ServerEntry entry;
  try {
    entry.FromString(line);
  } catch (const std::runtime_error& error) {
    if (IsCorruptLineError(error)) return;
    throw;
  }
  // The stored list is written by ToString and read back by FromString: what we
  // write must read, and after one rewrite the text must be stable.
  ServerEntry reread;
  reread.FromString(entry.ToString());
  const std::string once = reread.ToString();
  ServerEntry again;
  again.FromString(once);
  if (again.ToString() != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  try {
    decoded = Dehexlify(input);
  } catch (const std::invalid_argument&) {
    decoded.clear();
  }
  if (!decoded.empty()) CheckLine(decoded);
  CheckLine(input);
  return 0;
}
