/*
 * Works out which protocols a server entry can carry and flattens a list of servers into one
 * ordered list of attempts. CandidatesToTry asks OfferedProtocols about each server; that tests
 * capability, port and key for the two SSH forms, and leaves the meek forms to MeekEndpointFor.
 */
#include "helpers/tunnel-core/protocol_choice.h"

#include "helpers/tunnel-core/meek_stream.h"

namespace tunnelcore {
namespace {

bool IsPort(int port) { return port > 0 && port <= 65535; }

bool CarriesMeek(const ServerEntry& entry, TunnelProtocol protocol) {
  // The reason is dropped: a meek form that cannot be used is just not offered.
  std::string unusable;
  return MeekEndpointFor(entry, protocol, unusable).has_value();
}

}  // namespace

const char* ProtocolName(TunnelProtocol protocol) {
  switch (protocol) {
    case TunnelProtocol::ObfuscatedSsh:
      return "OSSH";
    case TunnelProtocol::UnfrontedMeek:
      return "UNFRONTED-MEEK";
    case TunnelProtocol::UnfrontedMeekHttps:
      return "UNFRONTED-MEEK-HTTPS";
    case TunnelProtocol::FrontedMeek:
      return "FRONTED-MEEK";
    // Leaves the switch for the shared return below; with no default case, a compiler can warn
    // about a protocol that is not handled.
    case TunnelProtocol::Ssh:
      break;
  }
  return "SSH";
}

int ProtocolPort(TunnelProtocol protocol, const ServerEntry& server) {
  switch (protocol) {
    case TunnelProtocol::ObfuscatedSsh:
      return server.sshObfuscatedPort;
    case TunnelProtocol::UnfrontedMeek:
    case TunnelProtocol::UnfrontedMeekHttps:
    case TunnelProtocol::FrontedMeek:
      return server.meekServerPort;
    case TunnelProtocol::Ssh:
      break;
  }
  return server.sshPort;
}

std::vector<TunnelProtocol> OfferedProtocols(const ServerEntry& entry) {
  std::vector<TunnelProtocol> offered;
  if (entry.HasCapability("OSSH") && IsPort(ProtocolPort(TunnelProtocol::ObfuscatedSsh, entry)) &&
      !entry.sshObfuscatedKey.empty()) {
    offered.push_back(TunnelProtocol::ObfuscatedSsh);
  }
  for (TunnelProtocol meek :
       {TunnelProtocol::FrontedMeek, TunnelProtocol::UnfrontedMeekHttps, TunnelProtocol::UnfrontedMeek}) {
    if (CarriesMeek(entry, meek)) offered.push_back(meek);
  }
  if (entry.HasCapability("SSH") && IsPort(ProtocolPort(TunnelProtocol::Ssh, entry))) {
    offered.push_back(TunnelProtocol::Ssh);
  }
  return offered;
}

std::vector<TunnelCandidate> CandidatesToTry(const std::vector<ServerEntry>& servers) {
  std::vector<TunnelCandidate> candidates;
  for (const ServerEntry& server : servers) {
    // Each candidate holds its own copy of the entry, and a server that offers nothing adds
    // nothing.
    for (TunnelProtocol protocol : OfferedProtocols(server)) candidates.push_back({server, protocol});
  }
  return candidates;
}

}  // namespace tunnelcore
