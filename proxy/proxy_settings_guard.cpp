/*
 * Runs the left-over proxy repair only when this process is the first to hold the named instance
 * lock, and turns the result into an outcome and a line of text.
 */
#include "proxy/proxy_settings_guard.h"

#include "platform/named_mutex.h"

ProxySettingsGuardOutcome RestoreProxySettingsLeftByCrashedClient(const std::string& instanceLockName,
                                                                  const SystemProxyServices& services) {
  // A named local, so the lock lasts until the function returns; an unnamed temporary would be
  // gone before the repair ran.
  const platform::NamedMutex instance(instanceLockName);
  if (instance.AlreadyExisted()) return ProxySettingsGuardOutcome::ClientRunning;
  // There is no default case: Failed, like a value not listed, drops to the return below.
  switch (RepairLeftOverSystemProxySettings(services)) {
    case LeftOverProxyRepair::NothingLeft:
      return ProxySettingsGuardOutcome::NothingLeft;
    case LeftOverProxyRepair::Restored:
      return ProxySettingsGuardOutcome::Restored;
    case LeftOverProxyRepair::Failed:
      break;
  }
  return ProxySettingsGuardOutcome::Failed;
}

const char* DescribeProxySettingsGuardOutcome(ProxySettingsGuardOutcome outcome) {
  switch (outcome) {
    case ProxySettingsGuardOutcome::ClientRunning:
      return "a client, or another guard, is running; the proxy settings are left to it";
    case ProxySettingsGuardOutcome::NothingLeft:
      return "no proxy settings were left behind";
    case ProxySettingsGuardOutcome::Restored:
      return "the proxy settings left by a client that did not exit are replaced by the user's own";
    case ProxySettingsGuardOutcome::Failed:
      break;
  }
  return "the proxy settings left by a client that did not exit could not be replaced";
}
