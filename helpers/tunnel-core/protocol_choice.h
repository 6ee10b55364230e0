#pragma once
// The tunnel protocols this program speaks, and which of them it tries for a
// server. Every protocol carries the same SSH session (host key pinned, password
// login); they differ only in how its bytes reach the server:
//   SSH   plain TCP to "sshPort";
//   OSSH  TCP to "sshObfuscatedPort" under the obfuscation layer keyed by
//         "sshObfuscatedKey" (obfuscated_stream.h), so that no SSH banner shows;
//   UNFRONTED-MEEK, UNFRONTED-MEEK-HTTPS, FRONTED-MEEK  HTTP requests and
//         responses to "meekServerPort" or through a front (meek_stream.h), so
//         that the server looks like a web server, or is not seen at all.
// A new protocol adds its name here, the capability test of OfferedProtocols, and
// a case of OpenStream (stream_opener.h) that hands back the SSH byte stream.

#include <string>
#include <vector>

#include "common/server_entry.h"

namespace tunnelcore {

enum class TunnelProtocol { Ssh, ObfuscatedSsh, UnfrontedMeek, UnfrontedMeekHttps, FrontedMeek };

// The capability name of the protocol, as server entries and notices write it.
const char* ProtocolName(TunnelProtocol protocol);

// The server's port that the protocol connects to.
int ProtocolPort(TunnelProtocol protocol, const ServerEntry& server);

// The protocols the entry offers with what they need, in the order to try: the
// obfuscated ones first, since a censor that blocks anything blocks plain SSH;
// the fronted one next, since it alone survives a block of the server's
// address, and is started early in a race so that it wins soon then.
std::vector<TunnelProtocol> OfferedProtocols(const ServerEntry& entry);

// One way to one server.
struct TunnelCandidate {
  ServerEntry server;
  TunnelProtocol protocol;
};

// Every server's protocols, server after server in the given order.
std::vector<TunnelCandidate> CandidatesToTry(const std::vector<ServerEntry>& servers);

}  // namespace tunnelcore
