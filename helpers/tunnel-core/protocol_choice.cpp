#include "helpers/tunnel-core/protocol_choice.h"

namespace tunnelcore {
namespace {

bool IsPort(int port) { return port > 0 && port <= 65535; }

}  // namespace

const char* ProtocolName(TunnelProtocol protocol) {
  switch (protocol) {
    case TunnelProtocol::ObfuscatedSsh:
      return "OSSH";
    case TunnelProtocol::Ssh:
      break;
  }
  return "SSH";
}

int ProtocolPort(TunnelProtocol protocol, const ServerEntry& server) {
  return protocol == TunnelProtocol::ObfuscatedSsh ? server.sshObfuscatedPort : server.sshPort;
}

std::vector<TunnelProtocol> OfferedProtocols(const ServerEntry& entry) {
  std::vector<TunnelProtocol> offered;
  if (entry.HasCapability("OSSH") && IsPort(ProtocolPort(TunnelProtocol::ObfuscatedSsh, entry)) &&
      !entry.sshObfuscatedKey.empty()) {
    offered.push_back(TunnelProtocol::ObfuscatedSsh);
  }
  if (entry.HasCapability("SSH") && IsPort(ProtocolPort(TunnelProtocol::Ssh, entry))) {
    offered.push_back(TunnelProtocol::Ssh);
  }
  return offered;
}

std::vector<TunnelCandidate> CandidatesToTry(const std::vector<ServerEntry>& servers) {
  std::vector<TunnelCandidate> candidates;
  for (const ServerEntry& server : servers) {
    for (TunnelProtocol protocol : OfferedProtocols(server)) candidates.push_back({server, protocol});
  }
  return candidates;
}

}  // namespace tunnelcore
