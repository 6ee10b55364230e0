// Feeds fuzzed text to the handshake response parser, as a whole response and as
// the configuration alone. Neither documents an exception, so any exception
// crashes the run.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/server_entry.h"
#include "servers/session_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  SessionInfo session;
  session.Set(
      ServerEntry{.ipAddress = "192.0.2.1", .webServerPort = 443, .capabilities = {"SSH", "handshake"}});
  session.ParseHandshakeResponse(input);
  session.GetServerEntry();
  session.ProcessConfig(input);
  session.GetServerEntry();
  return 0;
}
