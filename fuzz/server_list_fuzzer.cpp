// Reads fuzzed text as a stored server list, both as it stands and with each of
// its lines hex-encoded first (so that most inputs reach the entry reader). The
// documented failures are caught; anything else crashes. A list that reads must
// read again, entry for entry, after being written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "servers/server_list.h"
#include "encoding/encoding.h"

namespace {

bool StartsWith(const char* text, const char* prefix) { return std::string(text).rfind(prefix, 0) == 0; }

void CheckList(const std::string& text) {
  ServerEntries entries;
  try {
    entries = ServerList::ParseServerEntries(text);
  } catch (const std::invalid_argument& error) {
    if (StartsWith(error.what(), "Dehexlify: ")) return;
    throw;
  } catch (const std::runtime_error& error) {
    if (StartsWith(error.what(), "Server Entries are corrupt: ")) return;
    throw;
  }
  const std::string written = ServerList::EncodeServerEntries(entries);
  const ServerEntries reread = ServerList::ParseServerEntries(written);
  if (reread.size() != entries.size()) std::abort();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (reread[i].ipAddress != entries[i].ipAddress) std::abort();
  }
}

std::string HexEachLine(const std::string& text) {
  std::string encoded;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    encoded += Hexlify(std::string_view(text).substr(start, end - start));
    if (end < text.size()) encoded += '\n';
    start = end + 1;
  }
  return encoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckList(input);
  CheckList(HexEachLine(input));
  return 0;
}
