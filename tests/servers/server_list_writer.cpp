// The second process of the server list's cross-process test: adds entries one by
// one to a list, each through a fresh read-modify-write of the shared store.
//
// server_list_writer LIST_NAME ADDRESS_PREFIX COUNT

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "servers/server_list.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LIST_NAME ADDRESS_PREFIX COUNT\n", argv[0]);
    return 2;
  }
  try {
    ServerList list(argv[1], "");
    const int count = std::stoi(argv[3]);
    for (int i = 0; i < count; ++i) {
      ServerEntry entry{.ipAddress = std::string(argv[2]) + std::to_string(i),
                        .webServerPort = 443,
                        .webServerCertificate = "cert"};
      if (list.AddEntriesToList({}, entry) != 1) return 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "server_list_writer: %s\n", error.what());
    return 1;
  }
  return 0;
}
