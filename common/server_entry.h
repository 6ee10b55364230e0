#pragma once
// One server of the network and its text form, the server entry line.
//
// A plain value type: copies are independent. Two entries denote the same server
// when their ipAddress texts are equal byte for byte; no other field takes part.
// The entry is an aggregate, so it can also be made from all of its fields at once,
// in declaration order.
//
// Nothing here is shared between threads; callers guard shared entries themselves.
// Nothing here logs either: the helper programs read the same lines, and the
// client says what a line's remarks and failures mean in its own log.

#include <stdexcept>
#include <string>
#include <vector>

// A line that is not a server entry. what() is one of the fixed texts starting
// "Server Entries are corrupt: ", by which a caller reading a list knows the
// list is corrupt; Detail() is what the JSON reader said, for a log line.
class ServerEntryCorrupt : public std::runtime_error {
 public:
  enum class Cause {
    Field,       // one of the four space-separated fields is missing
    JsonSyntax,  // the extended JSON is not JSON
    JsonValue,   // a JSON value has a type that cannot be read
  };

  ServerEntryCorrupt(Cause cause, const char* what, std::string detail = {});

  Cause WhatFailed() const { return cause_; }
  // Empty for a missing field.
  const std::string& Detail() const { return detail_; }

 private:
  Cause cause_;
  std::string detail_;
};

struct ServerEntry {
  // Whether a line carried the extended JSON after its four fields.
  enum class ExtendedJson { Present, Absent };

  // Fills this (default-made) entry from a decoded, already hex-decoded, line.
  // Absent (an older line) is no failure: the fields beyond the four then keep
  // the defaults of a new entry. Throws ServerEntryCorrupt, leaving the entry
  // as it was.
  ExtendedJson FromString(const std::string& line);

  // The decoded line: four space-separated fields, a space, then the compact JSON
  // object of the remaining fields with its trailing line feed. The same entry
  // always gives the same text.
  std::string ToString() const;

  // True when some capability equals the name exactly (case-sensitive).
  bool HasCapability(const std::string& name) const;

  // The port to probe: the obfuscated-SSH port with "OSSH", else the SSH port with
  // "SSH", else the web server port with "handshake", else -1.
  int GetReachabilityTestPort() const;

  // Every member has an initialiser, so that designated initialisers may name only
  // some of them without a warning.
  std::string ipAddress{};
  std::string region{};
  int webServerPort = 0;
  std::string webServerSecret{};
  std::string webServerCertificate{};
  int sshPort = 0;
  std::string sshUsername{};
  std::string sshPassword{};
  std::string sshHostKey{};
  int sshObfuscatedPort = 0;
  std::string sshObfuscatedKey{};
  std::vector<std::string> capabilities{};
  std::string meekObfuscatedKey{};
  int meekServerPort = 0;
  std::string meekCookieEncryptionPublicKey{};
  std::string meekFrontingDomain{};
  std::string meekFrontingHost{};
  std::string meekFrontingAddressesRegex{};
  std::vector<std::string> meekFrontingAddresses{};
};

// Ordered by preference: position 0 is the most preferred server.
using ServerEntries = std::vector<ServerEntry>;
