#pragma once
// The contract between the client and the local HTTP proxy program it runs
// beside the VPN: the options of its command line ("name=value" each) and the
// records it writes on standard output. A record is a marker, a value and the
// terminator; the value never holds the terminator. Both sides name them only
// through this header, so neither can drift from the other.

#include <string_view>

namespace httpproxyprotocol {

// Options; each is given as the name, "=" and the value.
inline constexpr std::string_view kStatsOption = "tovraneStats";    // "true" or "false" (the default)
inline constexpr std::string_view kPortOption = "proxyPort";        // 1 to 65535, required
inline constexpr std::string_view kAddressOption = "proxyAddress";  // "127.0.0.1" only (the default)
// "true" or "false"; the program has no local web interface either way.
inline constexpr std::string_view kDisableLocalInterfaceOption = "disableLocalInterface";
// 0 (the default) writes no debug records, 1 or more writes them.
inline constexpr std::string_view kLogLevelOption = "logLevel";

// Record markers, in the order in which a reader prefers one of them over
// another found at the same place.
inline constexpr std::string_view kPageViewHttpMarker = "TOVRANE-PAGE-VIEW-HTTP:>>";    // the request's URL
inline constexpr std::string_view kPageViewHttpsMarker = "TOVRANE-PAGE-VIEW-HTTPS:>>";  // "host:port"
inline constexpr std::string_view kBytesTransferredMarker = "TOVRANE-BYTES-TRANSFERRED:>>";  // decimal
inline constexpr std::string_view kUnproxiedMarker = "TOVRANE-UNPROXIED:>>";  // a host reached outside
inline constexpr std::string_view kDebugMarker = "TOVRANE-DEBUG:>>";          // a debug text
inline constexpr std::string_view kRecordEnd = "<<";

// Exit codes of the program.
inline constexpr int kExitStopped = 0;       // a stop signal, or its client has gone
inline constexpr int kExitCannotListen = 1;  // the port could not be bound
inline constexpr int kExitBadOptions = 2;    // the command line was refused

}  // namespace httpproxyprotocol
