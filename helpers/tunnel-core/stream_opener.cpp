#include "helpers/tunnel-core/stream_opener.h"

#include "helpers/tunnel-core/meek_stream.h"
#include "helpers/tunnel-core/obfuscated_stream.h"

namespace tunnelcore {

int OpenStream(TunnelProtocol protocol, const ServerEntry& server, StreamDialer& dialer, std::string& error) {
  switch (protocol) {
    case TunnelProtocol::ObfuscatedSsh:
      return OpenObfuscatedStream(server, dialer, error);
    case TunnelProtocol::UnfrontedMeek:
    case TunnelProtocol::UnfrontedMeekHttps:
    case TunnelProtocol::FrontedMeek:
      return OpenMeekStream(protocol, server, dialer, error);
    case TunnelProtocol::Ssh:
      break;
  }
  return dialer.Dial(server.ipAddress, static_cast<uint16_t>(ProtocolPort(protocol, server)), error);
}

}  // namespace tunnelcore
