#include "platform/ras.h"

#include <cstdlib>
#include <string_view>

namespace platform {

// Made once and never destroyed: links and their notification threads may
// outlive every object that uses the service, as the system's own would.
IRemoteAccess& SystemRemoteAccess() {
  static IRemoteAccess* const service = [] {
    const char* backend = std::getenv("TOV_VPN_BACKEND");
    if (backend != nullptr && std::string_view(backend) == "simulated") {
      return MakeSimulatedRemoteAccess().release();
    }
    return MakeNetworkManagerRemoteAccess().release();
  }();
  return *service;
}

}  // namespace platform
