#pragma once
// How a failed dial is told to a client of either protocol.

#include <system_error>

#include "helpers/proxy-engine/socks5_request.h"

namespace proxyengine {

Socks5Reply Socks5ReplyForDialError(const std::error_code& error);
// 504 for a dial that timed out, 502 for every other failure.
int HttpStatusForDialError(const std::error_code& error);

}  // namespace proxyengine
