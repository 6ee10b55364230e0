/*
 * Keeps a table of services as DWORD values in the machine registry store, one key per service,
 * and holds nothing in memory, so every process using that store sees the same table. A service
 * exists as long as its key has a start type, and the functions that act on an existing service
 * check this through ReadExisting before they write. A start either takes effect at once or leaves
 * the service pending. In that case no timer completes it: the state queries themselves count down
 * and finally store Running.
 */
#include "platform/services.h"

#include <string_view>

namespace platform {
namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
constexpr const char* kStartValue = "Start";
// The simulation's own values beside the start type: the state, the number of
// state queries that are to see StartPending after a start, and how many that is
// for each start.
constexpr const char* kStateValue = "SimulatedState";
constexpr const char* kPendingLeftValue = "SimulatedPendingLeft";
constexpr const char* kPendingQueriesValue = "SimulatedPendingQueries";

// The registry folds ASCII case in key paths, so "RasMan" and "rasman" name the same service.
std::string ServiceKey(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

// A value that is not a four-byte DWORD gives ERROR_REGISTRY_IO_FAILED; number is left alone on
// any failure.
long ReadDword(const std::string& name, const char* valueName, std::uint32_t& number) {
  RegistryValue value;
  long code = RegistryQueryValue(Hive::LocalMachine, ServiceKey(name), valueName, &value);
  if (code != ERROR_SUCCESS) return code;
  std::optional<std::uint32_t> read = DwordFromValue(value);
  if (!read) return ERROR_REGISTRY_IO_FAILED;
  number = *read;
  return ERROR_SUCCESS;
}

// Setting a value creates a missing key, so callers that must not add a service check that it
// exists first.
long WriteDword(const std::string& name, const char* valueName, std::uint32_t number) {
  return RegistrySetValue(Hive::LocalMachine, ServiceKey(name), valueName, DwordValue(number));
}

// A service is a key with a start type; a missing store or key is no service.
long ReadExisting(const std::string& name, const char* valueName, std::uint32_t& number) {
  std::uint32_t startType = 0;
  long code = ReadDword(name, kStartValue, startType);
  if (code == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (code != ERROR_SUCCESS) return code;
  if (std::string_view(valueName) == kStartValue) {
    number = startType;
    return ERROR_SUCCESS;
  }
  code = ReadDword(name, valueName, number);
  // Only the start type is mandatory. Any other missing value reads as 0, which callers take as
  // stopped or as no pending queries.
  if (code == ERROR_FILE_NOT_FOUND) {
    number = 0;
    return ERROR_SUCCESS;
  }
  return code;
}

long SetState(const std::string& name, ServiceState state) {
  return WriteDword(name, kStateValue, static_cast<std::uint32_t>(state));
}

}  // namespace

long OpenServiceTable(ServiceAccess access) {
  if (access == ServiceAccess::Query) return ERROR_SUCCESS;
  long code = RegistryOpenKeyForWriting(Hive::LocalMachine, kServicesKey);
  // Write access is checked before the key is looked up, so "not found" here means a writable
  // table that has no services yet.
  return code == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : code;
}

long QueryServiceStartType(const std::string& name, ServiceStartType& startType) {
  std::uint32_t number = 0;
  long code = ReadExisting(name, kStartValue, number);
  if (code == ERROR_SUCCESS) startType = static_cast<ServiceStartType>(number);
  return code;
}

// With two pending queries, a start stores 2; the first query stores 1 and the second 0, both
// reporting StartPending, and the third stores and reports Running.
long QueryServiceState(const std::string& name, ServiceState& state) {
  std::uint32_t number = 0;
  long code = ReadExisting(name, kStateValue, number);
  if (code != ERROR_SUCCESS) return code;
  state = number == 0 ? ServiceState::Stopped : static_cast<ServiceState>(number);
  if (state != ServiceState::StartPending) return ERROR_SUCCESS;
  // A start finishes after the configured number of queries. A reader that may
  // not write the table sees it pending until one that may comes by.
  std::uint32_t pendingLeft = 0;
  code = ReadExisting(name, kPendingLeftValue, pendingLeft);
  if (code != ERROR_SUCCESS) return code;
  if (pendingLeft > 0) {
    // The result is ignored on purpose: a caller without write access still gets StartPending, and
    // the count stays as it was.
    WriteDword(name, kPendingLeftValue, pendingLeft - 1);
  } else if (SetState(name, ServiceState::Running) == ERROR_SUCCESS) {
    state = ServiceState::Running;
  }
  return ERROR_SUCCESS;
}

long ChangeServiceStartType(const std::string& name, ServiceStartType startType) {
  std::uint32_t ignored = 0;
  // Without this read, the write below would turn an unknown name into a new service.
  long code = ReadExisting(name, kStartValue, ignored);
  if (code != ERROR_SUCCESS) return code;
  return WriteDword(name, kStartValue, static_cast<std::uint32_t>(startType));
}

long StartService(const std::string& name) {
  ServiceStartType startType{};
  long code = QueryServiceStartType(name, startType);
  if (code != ERROR_SUCCESS) return code;
  // Tested before the state, so a disabled service that is still running gives
  // ERROR_SERVICE_DISABLED.
  if (startType == ServiceStartType::Disabled) return ERROR_SERVICE_DISABLED;
  std::uint32_t state = 0;
  code = ReadExisting(name, kStateValue, state);
  if (code != ERROR_SUCCESS) return code;
  // StopPending is refused here too, not just Running and StartPending.
  if (state != 0 && static_cast<ServiceState>(state) != ServiceState::Stopped)
    return ERROR_SERVICE_ALREADY_RUNNING;
  std::uint32_t pendingQueries = 0;
  code = ReadExisting(name, kPendingQueriesValue, pendingQueries);
  // The count goes in before the state; otherwise a query could meet StartPending with a used-up
  // count of 0 and report Running too early.
  if (code == ERROR_SUCCESS) code = WriteDword(name, kPendingLeftValue, pendingQueries);
  if (code == ERROR_SUCCESS)
    code = SetState(name, pendingQueries > 0 ? ServiceState::StartPending : ServiceState::Running);
  return code;
}

long StopService(const std::string& name) {
  std::uint32_t state = 0;
  long code = ReadExisting(name, kStateValue, state);
  if (code != ERROR_SUCCESS) return code;
  if (state == 0 || static_cast<ServiceState>(state) == ServiceState::Stopped)
    return ERROR_SERVICE_NOT_ACTIVE;
  // A pending start is cancelled the same way. Its leftover count does no harm, as it is read only
  // in StartPending and the next start overwrites it.
  return SetState(name, ServiceState::Stopped);
}

long InstallSimulatedService(const std::string& name, ServiceStartType startType, ServiceState state,
                             std::uint32_t pendingQueries) {
  long code = WriteDword(name, kStartValue, static_cast<std::uint32_t>(startType));
  if (code == ERROR_SUCCESS) code = SetState(name, state);
  if (code == ERROR_SUCCESS) code = WriteDword(name, kPendingQueriesValue, pendingQueries);
  // Lets a service installed directly as StartPending count down as well, and replaces any count
  // left by an earlier one.
  if (code == ERROR_SUCCESS) code = WriteDword(name, kPendingLeftValue, pendingQueries);
  return code;
}

// Only the service's own values go: its key may hold settings of other parts
// (RasMan's "Parameters", for one).
long RemoveSimulatedService(const std::string& name) {
  // The start type goes first, so the name stops being a service before its other values are
  // removed.
  long code = RegistryDeleteValue(Hive::LocalMachine, ServiceKey(name), kStartValue);
  if (code == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  for (const char* value : {kStateValue, kPendingLeftValue, kPendingQueriesValue}) {
    if (code == ERROR_SUCCESS) code = RegistryDeleteValue(Hive::LocalMachine, ServiceKey(name), value);
    // A value that was never set counts as removed; any other error skips the remaining deletions
    // and is returned.
    if (code == ERROR_FILE_NOT_FOUND) code = ERROR_SUCCESS;
  }
  return code;
}

}  // namespace platform
