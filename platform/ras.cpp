#include "platform/ras.h"

#include <cstdlib>
#include <string_view>

namespace platform {

// Made once; destroyed at the end of the process, which ends its threads but
// leaves its links up, as the system's own would be.
IRemoteAccess& SystemRemoteAccess() {
  static const std::unique_ptr<IRemoteAccess> service = [] {
    const char* backend = std::getenv("TOV_VPN_BACKEND");
    if (backend != nullptr && std::string_view(backend) == "simulated") return MakeSimulatedRemoteAccess();
    return MakeNetworkManagerRemoteAccess();
  }();
  return *service;
}

}  // namespace platform
