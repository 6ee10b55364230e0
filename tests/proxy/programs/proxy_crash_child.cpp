// A client start for the crash tests, through the same calls the client makes:
//   proxy_crash_child apply    the start-up work, then the system proxy applied;
//                              prints "applied" and waits to be killed
//   proxy_crash_child repair   the start-up work alone; prints "repaired"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "proxy/system_proxy_settings.h"

int main(int argc, char** argv) {
  if (argc != 2) return 100;
  DoStartupSystemProxyWork();
  if (std::strcmp(argv[1], "repair") == 0) {
    std::printf("repaired\n");
    return 0;
  }
  if (std::strcmp(argv[1], "apply") != 0) return 100;
  SystemProxySettings settings;
  settings.SetHttpProxyPort(8081);
  settings.SetHttpsProxyPort(8081);
  settings.SetSocksProxyPort(1080);
  if (!settings.Apply(false)) {
    std::printf("apply failed\n");
    return 2;
  }
  std::printf("applied\n");
  std::fflush(stdout);
  for (;;) pause();
}
