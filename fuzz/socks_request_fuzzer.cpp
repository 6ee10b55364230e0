// Reads fuzzed bytes as the start of a SOCKS5 negotiation, as a client on the
// local port could send them. Beyond not crashing, a parse must not depend on how
// the bytes arrived: a whole message is found in exactly its own bytes, and every
// shorter beginning of it asks for more.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helpers/proxy-engine/socks5_request.h"

namespace {

using proxyengine::ParseStatus;

template <typename Parse>
void CheckSplitIndependence(std::string_view bytes, Parse parse) {
  const auto whole = parse(bytes);
  if (whole.status != ParseStatus::Done) {
    // An incomplete message stays incomplete however much of it is seen.
    if (whole.status == ParseStatus::NeedMore && !bytes.empty() &&
        parse(bytes.substr(0, bytes.size() - 1)).status != ParseStatus::NeedMore) {
      std::abort();
    }
    return;
  }
  if (whole.consumed == 0 || whole.consumed > bytes.size()) std::abort();
  if (parse(bytes.substr(0, whole.consumed)).status != ParseStatus::Done) std::abort();
  if (parse(bytes.substr(0, whole.consumed - 1)).status != ParseStatus::NeedMore) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckSplitIndependence(bytes, proxyengine::ParseSocks5Greeting);
  CheckSplitIndependence(bytes, proxyengine::ParseSocks5Request);

  const proxyengine::Socks5Greeting greeting = proxyengine::ParseSocks5Greeting(bytes);
  if (greeting.status == ParseStatus::Done) {
    const proxyengine::Socks5Request request =
        proxyengine::ParseSocks5Request(bytes.substr(greeting.consumed));
    if (request.status == ParseStatus::Done) {
      // What is dialed is a real destination, and no byte of it can end a field early.
      if (request.host.empty() || request.port == 0) std::abort();
      for (const char c : request.host) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) std::abort();
      }
    }
    if (proxyengine::Socks5ReplyBytes(request.reply).size() != 10) std::abort();
  }
  return 0;
}
