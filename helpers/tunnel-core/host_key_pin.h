#pragma once
// A server's pinned SSH host key: the base64 of its public key blob, exactly the
// second field of an OpenSSH ".pub" or known_hosts line. The server's key must
// equal it byte for byte; no key is ever trusted on first use.

#include <optional>
#include <string>

namespace tunnelcore {

struct HostKeyPin {
  std::string blob;  // the decoded public key blob
  std::string type;  // its key type name, e.g. "ssh-ed25519"
};

// Nullopt when the text is not base64 of a blob of a key type this program can
// verify.
std::optional<HostKeyPin> DecodeHostKeyPin(const std::string& base64Blob);

// The host key algorithms to offer so that a server with several host keys
// presents the pinned one.
std::string HostKeyAlgorithmsFor(const HostKeyPin& pin);

}  // namespace tunnelcore
