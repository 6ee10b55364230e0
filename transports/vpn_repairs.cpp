/*
 * Repairs registry values and services for the VPN and flushes the DNS cache. The registry and
 * service repairs share one pattern: a helper reads the present state, returns if nothing needs
 * changing, and only then opens the key or service table for writing. Helpers report trouble by
 * throwing RepairFailure, and the public functions turn that into a log line, so no such failure
 * reaches the caller. FlushDnsCache stands apart: it runs a program and reports by its return
 * value.
 */
#include "transports/vpn_repairs.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "diagnostics/log.h"
#include "encoding/encoding.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sync.h"

namespace {

using platform::Hive;
using platform::RegistryType;
using platform::RegistryValue;
using platform::ServiceStartType;
using platform::ServiceState;

constexpr const char* kRasManParametersKey = "SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters";
constexpr const char* kProhibitIpSecValue = "ProhibitIpSec";
constexpr const char* kTcpipLinkageKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage";
constexpr const char* kBindValue = "Bind";
// The dial-up links' binding entry, with the NUL that ends it.
const std::string kNdisWanIpEntry("\\Device\\NdisWanIp", sizeof("\\Device\\NdisWanIp"));

// Together these bound the wait for a starting service to about 2 seconds: 20 queries, each
// followed by a 100 ms sleep.
constexpr int kStartPendingQueries = 20;
constexpr std::chrono::milliseconds kStartPendingInterval(100);
// Applied twice when the program hangs, once before and once after it is terminated, so a flush
// can hold the caller for about 10 seconds.
constexpr std::chrono::milliseconds kFlushTimeLimit(5000);

// A repair step that failed; its text is the log line after the repair's prefix.
class RepairFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds texts such as "Set Registry Value failed (5)", to which LogFailure adds the prefix of the
// repair, for example "Fix DNS failed: ".
[[noreturn]] void Fail(const std::string& what, long code) {
  throw RepairFailure(what + " failed (" + std::to_string(code) + ")");
}

void LogFailure(const wchar_t* prefix, const std::exception& failure) {
  PostLogMessage(LogSensitivity::Plain, false, L"%s%S", prefix, std::string(failure.what()));
}

// The value of ProhibitIpSec; 0 where neither it nor its key exists, since a
// system that never set the policy does not prohibit IPsec.
std::uint32_t ProhibitIpSecValue() {
  const long opened = platform::RegistryOpenKey(Hive::LocalMachine, kRasManParametersKey);
  if (opened == platform::ERROR_FILE_NOT_FOUND) return 0;
  if (opened != platform::ERROR_SUCCESS) Fail("Open Registry Key", opened);
  RegistryValue value;
  const long queried =
      platform::RegistryQueryValue(Hive::LocalMachine, kRasManParametersKey, kProhibitIpSecValue, &value, 4);
  // A missing value is sorted out before the conversion result is judged, because there is then no
  // number to convert.
  if (queried == platform::ERROR_FILE_NOT_FOUND) return 0;
  const std::optional<std::uint32_t> number = platform::DwordFromValue(value);
  // A value that was read but is no DWORD fails here as well; the logged code is then that of the
  // successful query, 0.
  if (queried != platform::ERROR_SUCCESS || !number) Fail("Query Registry Value", queried);
  return *number;
}

void AllowIpSec() {
  // Any value but 0 counts as prohibiting, and leaving here keeps a healthy system from needing
  // write access.
  if (ProhibitIpSecValue() == 0) return;
  const long opened = platform::RegistryOpenKeyForWriting(Hive::LocalMachine, kRasManParametersKey);
  // Denied access gets its own text, naming the value to change, so that a user without the rights
  // can tell what is wanted.
  if (opened == platform::ERROR_ACCESS_DENIED) {
    throw RepairFailure(
        "insufficient privileges to set HKLM\\SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters\\"
        "ProhibitIpSec to 0");
  }
  if (opened != platform::ERROR_SUCCESS) Fail("Open Registry Key", opened);
  const long set = platform::RegistrySetValue(Hive::LocalMachine, kRasManParametersKey, kProhibitIpSecValue,
                                              platform::DwordValue(0));
  if (set != platform::ERROR_SUCCESS) Fail("Set Registry Value", set);
}

struct WantedService {
  const char* name;
  ServiceStartType startType;
};

// Versions compare by major number first: 6.0 gives Automatic, while 6.1 and 10.0 give OnDemand.
ServiceStartType PolicyAgentStartType(const platform::WindowsVersion& version) {
  const bool windows7OrLater = version.major > 6 || (version.major == 6 && version.minor >= 1);
  return windows7OrLater ? ServiceStartType::OnDemand : ServiceStartType::Automatic;
}

// Waits a little for a service that is starting; one that still is is left to
// finish on its own.
void AwaitServiceStart(const std::string& name) {
  for (int query = 0; query < kStartPendingQueries; ++query) {
    ServiceState state = ServiceState::Stopped;
    if (const long error = platform::QueryServiceState(name, state)) Fail("QueryServiceStatus", error);
    // Any state other than StartPending ends the wait, also Stopped; whether the service really
    // came up is not reported.
    if (state != ServiceState::StartPending) return;
    platform::Sleep(kStartPendingInterval);
  }
}

// Works in two phases: querying decides what has to change, and the table is opened with the right
// to change only if something does.
void FixService(const WantedService& wanted) {
  const std::string name = wanted.name;
  if (const long error = platform::OpenServiceTable(platform::ServiceAccess::Query)) {
    Fail("OpenSCManager", error);
  }
  ServiceStartType startType = ServiceStartType::Disabled;
  if (const long error = platform::QueryServiceStartType(name, startType)) {
    // A service this system does not have is none the VPN can need here.
    if (error == platform::ERROR_SERVICE_DOES_NOT_EXIST) return;
    Fail("QueryServiceConfig", error);
  }
  ServiceState state = ServiceState::Stopped;
  if (const long error = platform::QueryServiceState(name, state)) Fail("QueryServiceStatus", error);

  // A service set to start automatically is never made less eager.
  const bool changeStartType = startType != ServiceStartType::Automatic && startType != wanted.startType;
  // Starting depends on the wanted type, not the present one: a stopped "IKEEXT" is started, while
  // a stopped "RasMan" is left for the system to start on demand.
  const bool start = wanted.startType == ServiceStartType::Automatic && state != ServiceState::Running;
  if (!changeStartType && !start) return;

  if (const long error = platform::OpenServiceTable(platform::ServiceAccess::Change)) {
    if (error == platform::ERROR_ACCESS_DENIED) {
      throw RepairFailure("insufficient privileges to configure or start service " + name);
    }
    Fail("OpenSCManager", error);
  }
  // The start type is changed before the start, because Windows refuses to start a service that is
  // disabled.
  if (changeStartType) {
    if (const long error = platform::ChangeServiceStartType(name, wanted.startType)) {
      Fail("ChangeServiceConfig", error);
    }
  }
  if (start) {
    if (const long error = platform::StartService(name)) Fail("StartService", error);
    AwaitServiceStart(name);
  }
}

// The binding order with "\Device\NdisWanIp" first; none when it is missing or
// first already.
std::optional<std::string> DialUpFirst(std::string bindings) {
  // Each entry ends with a NUL and the list with one more.
  while (bindings.size() < 2 || bindings.compare(bindings.size() - 2, 2, std::string(2, '\0')) != 0) {
    // An unterminated "A" gets two NULs, "A" with one NUL gets one more, and an empty list becomes
    // two NULs. Without this, an entry at the very end that lacks its NUL would not be found
    // below.
    bindings += '\0';
  }
  // The searched text includes the closing NUL, so a longer name that merely begins with
  // "\Device\NdisWanIp" does not match.
  const size_t found = bindings.find(kNdisWanIpEntry);
  if (found == std::string::npos || found == 0) return std::nullopt;
  // With entries A, \Device\NdisWanIp, B the result is \Device\NdisWanIp, A, B. The first
  // substring holds A with its NUL, the second B with its NUL and the one that ends the list.
  return kNdisWanIpEntry + bindings.substr(0, found) + bindings.substr(found + kNdisWanIpEntry.size());
}

RegistryValue ReadBindings() {
  const long opened = platform::RegistryOpenKey(Hive::LocalMachine, kTcpipLinkageKey);
  if (opened != platform::ERROR_SUCCESS) Fail("Open Registry Key", opened);
  RegistryValue value;
  size_t required = 0;
  // The first query offers room for a single byte and serves to learn the required size; the
  // second repeats it with that size.
  long queried =
      platform::RegistryQueryValue(Hive::LocalMachine, kTcpipLinkageKey, kBindValue, &value, 1, &required);
  if (queried == platform::ERROR_MORE_DATA) {
    queried =
        platform::RegistryQueryValue(Hive::LocalMachine, kTcpipLinkageKey, kBindValue, &value, required);
  }
  // Data of another type is refused too, since the reordering relies on NUL-separated entries.
  if (queried != platform::ERROR_SUCCESS || value.type != RegistryType::MultiString) {
    Fail("Query Registry Value", queried);
  }
  return value;
}

void PutDialUpFirst() {
  const std::optional<std::string> reordered = DialUpFirst(ReadBindings().data);
  // Nothing to move means no write, so the key is not opened for writing.
  if (!reordered) return;
  const long opened = platform::RegistryOpenKeyForWriting(Hive::LocalMachine, kTcpipLinkageKey);
  if (opened == platform::ERROR_ACCESS_DENIED) throw RepairFailure("insufficient privileges (See KB311218)");
  if (opened != platform::ERROR_SUCCESS) Fail("Open Registry Key", opened);
  const long set = platform::RegistrySetValue(Hive::LocalMachine, kTcpipLinkageKey, kBindValue,
                                              {RegistryType::MultiString, *reordered});
  if (set != platform::ERROR_SUCCESS) Fail("Set Registry Value", set);
}

}  // namespace

void FixProhibitIpSec() {
  try {
    AllowIpSec();
  } catch (const std::exception& failure) {
    LogFailure(L"Fix ProhibitIpSec failed: ", failure);
  }
}

void FixVPNServices(const platform::WindowsVersion& version) {
  const WantedService services[] = {
      {"IKEEXT", ServiceStartType::Automatic},
      {"PolicyAgent", PolicyAgentStartType(version)},
      {"RasMan", ServiceStartType::OnDemand},
      {"TapiSrv", ServiceStartType::OnDemand},
  };
  for (const WantedService& service : services) {
    // The try block sits inside the loop, so a failure with one service does not keep the
    // remaining ones from being repaired.
    try {
      FixService(service);
    } catch (const std::exception& failure) {
      LogFailure(L"Fix VPN Services failed: ", failure);
    }
  }
}

void PatchDNS(const platform::WindowsVersion& version) {
  if (version.major != 5 || version.minor != 1) return;
  try {
    PutDialUpFirst();
  } catch (const std::exception& failure) {
    LogFailure(L"Fix DNS failed: ", failure);
  }
}

bool FlushDnsCache() {
  // All three streams of the program go to /dev/null, so it neither reads this program's input nor
  // mixes its output into ours.
  platform::FileDescriptor nothing(open("/dev/null", O_RDWR | O_CLOEXEC));
  platform::SpawnOptions options;
  options.arguments = {"resolvectl", "flush-caches"};
  options.standardInput = nothing.Get();
  options.standardOutput = nothing.Get();
  options.standardError = nothing.Get();
  int error = 0;
  std::optional<platform::Process> flush = platform::Process::Spawn(options, &error);
  if (!flush) {
    // Only ENOENT means that the program is absent; any other error, such as missing execute
    // permission, is a failed flush.
    if (error == ENOENT) return true;
    PostLogMessage(LogSensitivity::Plain, false, L"FlushDnsCache: resolvectl could not be started (%d)",
                   error);
    return false;
  }
  if (!flush->WaitForExit(kFlushTimeLimit)) {
    flush->Terminate();
    // Waits again so that the terminated program can be collected. The flush counts as failed even
    // if it ends now.
    flush->WaitForExit(kFlushTimeLimit);
    PostLogMessage(LogSensitivity::Plain, false, L"FlushDnsCache: resolvectl flush-caches did not end");
    return false;
  }
  // An exit code without a value also differs from 0, so it is treated as a failure and logged as
  // -1.
  if (flush->ExitCode() != 0) {
    PostLogMessage(LogSensitivity::Plain, false, L"FlushDnsCache: resolvectl flush-caches failed (%d)",
                   flush->ExitCode().value_or(-1));
    return false;
  }
  return true;
}
