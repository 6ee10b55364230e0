#pragma once
// The two client messages of a SOCKS5 negotiation without authentication (the
// method greeting and the CONNECT request), parsed from the bytes received so
// far, and the server's reply. Pure functions over bytes; safe on any input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/proxy-engine/parse_status.h"

namespace proxyengine {

// The reply codes a SOCKS5 server sends.
enum class Socks5Reply : uint8_t {
  Succeeded = 0x00,
  GeneralFailure = 0x01,
  NotAllowed = 0x02,
  NetworkUnreachable = 0x03,
  HostUnreachable = 0x04,
  ConnectionRefused = 0x05,
  TtlExpired = 0x06,
  CommandNotSupported = 0x07,
  AddressTypeNotSupported = 0x08,
};

struct Socks5Greeting {
  ParseStatus status = ParseStatus::NeedMore;
  // Bytes the greeting took (when Done).
  size_t consumed = 0;
  // Whether the client offers "no authentication required" (method 0).
  bool offersNoAuthentication = false;
  // Why the bytes are Invalid.
  std::string error;
};

Socks5Greeting ParseSocks5Greeting(std::string_view bytes);

struct Socks5Request {
  ParseStatus status = ParseStatus::NeedMore;
  size_t consumed = 0;
  // The destination: an IPv4 or IPv6 address in text form, or a domain name left
  // for the far end to resolve.
  std::string host;
  uint16_t port = 0;
  // When Invalid: the reply to send before closing, unless the client does not
  // even speak version 5 (then nothing is sent).
  bool sendReply = false;
  Socks5Reply reply = Socks5Reply::GeneralFailure;
  std::string error;
};

Socks5Request ParseSocks5Request(std::string_view bytes);

// The two-byte answer to a greeting: method 0, or 0xFF for "no acceptable method".
std::string Socks5MethodSelection(bool accepted);

// The reply to a request; the bound address is always given as 0.0.0.0:0, since
// the far end of a tunnel has no address worth telling.
std::string Socks5ReplyBytes(Socks5Reply reply);

}  // namespace proxyengine
