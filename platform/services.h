#pragma once
// The system's table of services: each has a start type and a state, and can be
// reconfigured, started and stopped. Linux has no such table that the VPN
// client's services live in, so this one is simulated: it is kept in the
// machine store of the registry (registry.h) under
// HKLM\SYSTEM\CurrentControlSet\Services\<name>, where a service is a key with a
// DWORD value "Start". Reading works for everyone; changes need write access to
// the machine store (in practice root), ERROR_ACCESS_DENIED otherwise.
//
// Results are Windows error codes. All functions may be called from any thread.

#include <cstdint>
#include <string>

#include "platform/registry.h"

namespace platform {

inline constexpr long ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr long ERROR_SERVICE_DISABLED = 1058;
inline constexpr long ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr long ERROR_SERVICE_NOT_ACTIVE = 1062;

// The Windows start-type numbers.
enum class ServiceStartType : std::uint32_t {
  Boot = 0,
  System = 1,
  Automatic = 2,
  OnDemand = 3,
  Disabled = 4
};

// The Windows state numbers.
enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};

enum class ServiceAccess { Query, Change };

// ERROR_SUCCESS when this process may use the table so; ERROR_ACCESS_DENIED when
// it may not change it. Querying is always allowed.
long OpenServiceTable(ServiceAccess access);

// ERROR_SERVICE_DOES_NOT_EXIST for a name the table does not have.
long QueryServiceStartType(const std::string& name, ServiceStartType& startType);
long QueryServiceState(const std::string& name, ServiceState& state);

// Changes the start type only.
long ChangeServiceStartType(const std::string& name, ServiceStartType startType);
// ERROR_SERVICE_DISABLED when its start type is Disabled, ERROR_SERVICE_ALREADY_RUNNING
// when it runs (or is starting).
long StartService(const std::string& name);
// ERROR_SERVICE_NOT_ACTIVE when it is stopped.
long StopService(const std::string& name);

// Adds a service to the simulated table or replaces it (tests and the demo set
// up the table with this). After a start it reports StartPending to the next
// `pendingQueries` state queries, then Running.
long InstallSimulatedService(const std::string& name, ServiceStartType startType, ServiceState state,
                             std::uint32_t pendingQueries = 0);
long RemoveSimulatedService(const std::string& name);

}  // namespace platform
