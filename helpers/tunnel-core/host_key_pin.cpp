#include "helpers/tunnel-core/host_key_pin.h"

#include <array>
#include <string_view>

#include "encoding/encoding.h"

namespace tunnelcore {
namespace {

constexpr std::array<std::string_view, 5> kKnownTypes = {"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256",
                                                         "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"};

}  // namespace

std::optional<HostKeyPin> DecodeHostKeyPin(const std::string& base64Blob) {
  HostKeyPin pin;
  pin.blob = Base64Decode(base64Blob);
  // The blob begins with its type name as an SSH string: a 32-bit length, then the text.
  if (pin.blob.size() < 4) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(pin.blob[i])); };
  const uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (length == 0 || length > pin.blob.size() - 4) return std::nullopt;
  pin.type = pin.blob.substr(4, length);
  for (const std::string_view known : kKnownTypes) {
    if (pin.type == known) return pin;
  }
  return std::nullopt;
}

std::string HostKeyAlgorithmsFor(const HostKeyPin& pin) {
  // An RSA key signs with any of these; the server picks the first it supports.
  if (pin.type == "ssh-rsa") return "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
  return pin.type;
}

}  // namespace tunnelcore
