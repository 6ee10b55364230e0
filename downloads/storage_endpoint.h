#pragma once
// Where the client downloads its signed server list and upgrades from: the cloud
// storage host of the build, reached over HTTPS. A channel whose storage listens
// on a port other than 443 (a local relay) writes it after the host, for example
// "STORAGE_HOST": "127.0.0.1:8443"; tests that start the relay on a free port pass
// an endpoint of their own to the download services instead.

#include <string>
#include <string_view>

struct StorageEndpoint {
  std::wstring host;
  int port = 443;
  // The base64 DER certificate to pin; empty trusts the system's CA store, which
  // is what the public storage service needs. A local storage with a certificate
  // of its own (a test relay) is pinned instead.
  std::string certificate;
};

// "host" or "host:port" (one colon, a port from 1 to 65535); anything else is all
// host, on port 443. Throws std::range_error for text that is not UTF-8. May be
// called from any thread.
StorageEndpoint ParseStorageHost(std::string_view hostAndPort);

// The build's STORAGE_HOST. May be called from any thread.
StorageEndpoint BuildStorageEndpoint();
