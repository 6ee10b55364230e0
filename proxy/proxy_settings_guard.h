#pragma once
// The login-time guard: a client that crashed and is not started again would
// leave the desktop pointing at its dead local ports. The guard, run by the
// desktop's autostart at every login, puts the user's own settings back, unless
// a client is running (that client owns the settings then).
//
// Runs on the program's main thread, with no window and no connection.

#include <string>

#include "proxy/system_proxy_settings.h"

enum class ProxySettingsGuardOutcome { ClientRunning, NothingLeft, Restored, Failed };

// Repairs what a client left applied when no client holds the single-instance
// lock `instanceLockName`. The guard holds that lock while it works, so a
// client cannot start applying in the middle of the repair.
ProxySettingsGuardOutcome RestoreProxySettingsLeftByCrashedClient(const std::string& instanceLockName,
                                                                  const SystemProxyServices& services = {});

// One line for the guard's output: what it found and did.
const char* DescribeProxySettingsGuardOutcome(ProxySettingsGuardOutcome outcome);
