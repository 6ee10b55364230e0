/*
 * Maps the error code of a failed dial to a SOCKS5 reply or an HTTP status, without any state;
 * codes with no closer match get the general answer.
 */
#include "helpers/proxy-engine/dial_error.h"

#include <asio.hpp>

namespace proxyengine {

Socks5Reply Socks5ReplyForDialError(const std::error_code& error) {
  if (error == asio::error::connection_refused) return Socks5Reply::ConnectionRefused;
  if (error == asio::error::network_unreachable) return Socks5Reply::NetworkUnreachable;
  // A name that does not resolve and a dial that timed out share this reply.
  if (error == asio::error::host_not_found || error == asio::error::host_not_found_try_again ||
      error == asio::error::host_unreachable || error == asio::error::timed_out) {
    return Socks5Reply::HostUnreachable;
  }
  if (error == asio::error::access_denied) return Socks5Reply::NotAllowed;
  return Socks5Reply::GeneralFailure;
}

int HttpStatusForDialError(const std::error_code& error) {
  return error == asio::error::timed_out ? 504 : 502;
}

}  // namespace proxyengine
