/*
 * Splits a storage setting into host and port; a suffix that is not a complete, valid port leaves
 * the whole text as the host and the port at its default.
 */
#include "downloads/storage_endpoint.h"

#include <charconv>

#include "config/build_values.h"
#include "encoding/encoding.h"

StorageEndpoint ParseStorageHost(std::string_view hostAndPort) {
  StorageEndpoint endpoint;
  std::string_view host = hostAndPort;
  const size_t colon = hostAndPort.find(':');
  // More than one colon is an IPv6 address without a port.
  if (colon != std::string_view::npos && hostAndPort.find(':', colon + 1) == std::string_view::npos) {
    const std::string_view portText = hostAndPort.substr(colon + 1);
    int port = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The number must reach the end of the text: "8443x" stops early, and an empty text after the
    // colon is an error.
    if (error == std::errc() && end == portText.data() + portText.size() && port >= 1 && port <= 65535) {
      host = hostAndPort.substr(0, colon);
      endpoint.port = port;
    }
  }
  endpoint.host = UTF8ToWString(host);
  return endpoint;
}

StorageEndpoint BuildStorageEndpoint() { return ParseStorageHost(STORAGE_HOST); }
