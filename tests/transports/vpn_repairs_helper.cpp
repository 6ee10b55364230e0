// Runs the VPN's system repairs in a process of its own, as a user who may not
// change the machine when asked, and prints the lines they logged, one a line.
//
//   vpn_repairs_helper [--as-nobody] MAJOR MINOR
// MAJOR.MINOR is the system version the repairs are told. Exit code 3: the user
// could not be changed.

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "diagnostics/log.h"
#include "encoding/encoding.h"
#include "transports/vpn_repairs.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--as-nobody") {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 3;
    args.erase(args.begin());
  }
  if (args.size() != 2) return 2;
  const platform::WindowsVersion version{static_cast<std::uint32_t>(std::stoul(args[0])),
                                         static_cast<std::uint32_t>(std::stoul(args[1]))};
  FixProhibitIpSec();
  FixVPNServices(version);
  PatchDNS(version);
  for (const StatusHistoryEntry& line : GetStatusHistory()) {
    if (!line.debug) std::printf("%s\n", WStringToUTF8(line.message).c_str());
  }
  return 0;
}
