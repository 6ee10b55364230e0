#pragma once
// The client's end of the obfuscation layer (obfuscation_layer.h): connects to
// the server's obfuscated port, runs the handshake on the attempt's thread, and
// hands libssh one end of a socketpair; a pump thread carries the bytes between
// its other end and the network, through the keystreams. The pump owns both
// descriptors and ends by itself, closing them, when libssh lets go of its end
// or the server closes.

#include <string>

#include "common/server_entry.h"
#include "helpers/tunnel-core/stream_opener.h"

namespace tunnelcore {

// OpenStream's case for "OSSH".
int OpenObfuscatedStream(const ServerEntry& server, StreamDialer& dialer, std::string& error);

}  // namespace tunnelcore
