/*
 * Parses the client's half of a SOCKS5 negotiation and builds the server's answers. Both parsers
 * start again from the first byte on every call and keep no state: NeedMore asks the caller to
 * come back with a longer buffer, and Done reports in consumed how many bytes to remove. A request
 * refused through Refuse carries a reply code for Socks5ReplyBytes.
 */
#include "helpers/proxy-engine/socks5_request.h"

#include <arpa/inet.h>

namespace proxyengine {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuthentication = 0x00;
constexpr uint8_t kNoAcceptableMethod = 0xFF;
constexpr uint8_t kConnect = 0x01;
constexpr uint8_t kIPv4 = 0x01;
constexpr uint8_t kDomainName = 0x03;
constexpr uint8_t kIPv6 = 0x04;

// The cast matters where char is signed, since 0xFF would otherwise read as -1. Callers check the
// size first.
uint8_t At(std::string_view bytes, size_t index) { return static_cast<uint8_t>(bytes[index]); }

// Starts from a fresh request, so a host that was already filled in does not leave with the
// refusal.
Socks5Request Refuse(Socks5Reply reply, std::string error) {
  Socks5Request request;
  request.status = ParseStatus::Invalid;
  request.sendReply = true;
  request.reply = reply;
  request.error = std::move(error);
  return request;
}

// A name travels on as text to the far end, so it must be printable and free
// of separators that could end it early there.
bool IsAcceptableName(std::string_view name) {
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so UTF-8 names are accepted; the space, 0x20, is not.
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// raw must hold the whole binary address, 4 bytes for AF_INET or 16 for AF_INET6.
std::string AddressText(int family, std::string_view raw) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, raw.data(), text, sizeof(text));
  return text;
}

}  // namespace

Socks5Greeting ParseSocks5Greeting(std::string_view bytes) {
  Socks5Greeting greeting;
  if (bytes.empty()) return greeting;
  // Judged on the first byte alone, so a client of another protocol is turned away without waiting
  // for more.
  if (At(bytes, 0) != kVersion) {
    greeting.status = ParseStatus::Invalid;
    greeting.error = "not SOCKS version 5";
    return greeting;
  }
  if (bytes.size() < 2) return greeting;
  const size_t methodCount = At(bytes, 1);
  if (methodCount == 0) {
    greeting.status = ParseStatus::Invalid;
    greeting.error = "a greeting without methods";
    return greeting;
  }
  // For 05 02 00 02 the count is 2, so four bytes are needed and consumed becomes 4.
  if (bytes.size() < 2 + methodCount) return greeting;
  for (size_t i = 0; i < methodCount; ++i) {
    if (At(bytes, 2 + i) == kNoAuthentication) greeting.offersNoAuthentication = true;
  }
  greeting.status = ParseStatus::Done;
  greeting.consumed = 2 + methodCount;
  return greeting;
}

Socks5Request ParseSocks5Request(std::string_view bytes) {
  Socks5Request request;
  if (bytes.empty()) return request;
  if (At(bytes, 0) != kVersion) {
    request.status = ParseStatus::Invalid;
    request.error = "not SOCKS version 5";
    return request;
  }
  if (bytes.size() < 4) return request;
  if (At(bytes, 1) != kConnect) {
    return Refuse(Socks5Reply::CommandNotSupported, "only CONNECT is supported");
  }
  size_t addressEnd = 0;
  switch (At(bytes, 3)) {
    case kIPv4:
      addressEnd = 4 + 4;
      if (bytes.size() >= addressEnd) request.host = AddressText(AF_INET, bytes.substr(4, 4));
      break;
    case kIPv6:
      addressEnd = 4 + 16;
      if (bytes.size() >= addressEnd) request.host = AddressText(AF_INET6, bytes.substr(4, 16));
      break;
    case kDomainName: {
      if (bytes.size() < 5) return request;
      const size_t length = At(bytes, 4);
      if (length == 0) return Refuse(Socks5Reply::GeneralFailure, "a domain name of length 0");
      // The length byte sits at 4 and the name starts at 5. For "a.io" addressEnd is 9, the port
      // takes bytes 9 and 10, and consumed is 11.
      addressEnd = 5 + length;
      if (bytes.size() >= addressEnd) {
        request.host.assign(bytes.substr(5, length));
        if (!IsAcceptableName(request.host)) {
          return Refuse(Socks5Reply::GeneralFailure, "a domain name with control characters");
        }
      }
      break;
    }
    default:
      return Refuse(Socks5Reply::AddressTypeNotSupported, "an unknown address type");
  }
  // The address may be complete while the port is not; the host is cleared so that NeedMore
  // carries no half result.
  if (bytes.size() < addressEnd + 2) {
    request.host.clear();
    return request;
  }
  // The port comes high byte first: 0x01 0xBB gives 1 * 256 + 187 = 443.
  request.port = static_cast<uint16_t>(At(bytes, addressEnd) << 8 | At(bytes, addressEnd + 1));
  if (request.port == 0) return Refuse(Socks5Reply::GeneralFailure, "port 0");
  request.status = ParseStatus::Done;
  request.consumed = addressEnd + 2;
  return request;
}

std::string Socks5MethodSelection(bool accepted) {
  return {static_cast<char>(kVersion), static_cast<char>(accepted ? kNoAuthentication : kNoAcceptableMethod)};
}

std::string Socks5ReplyBytes(Socks5Reply reply) {
  // Built from a list of characters because the zero bytes count: the string is ten bytes long.
  return {
      static_cast<char>(kVersion), static_cast<char>(reply), 0, static_cast<char>(kIPv4), 0, 0, 0, 0, 0, 0};
}

}  // namespace proxyengine
