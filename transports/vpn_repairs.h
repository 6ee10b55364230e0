#pragma once
// The machine settings the system's L2TP/IPsec client depends on, repaired
// around each VPN dial: IPsec must not be prohibited and the keying, policy and
// dial-up services must be able to run; after the dial, an old system's binding
// order must put the dial-up link first for its DNS servers to be used, and the
// DNS cache is emptied so that no answer from before the tunnel is kept.
//
// Every repair is best effort: a failure is one log line and the attempt goes on.
// Changes need the rights to write the machine store and the service table;
// without them the repairs log "insufficient privileges" lines, while reading and
// querying still work, so nothing is logged when no change is needed.
//
// All run on the VPN transport's worker thread.

#include "platform/system_info.h"

// Sets HKLM\SYSTEM\CurrentControlSet\Services\RasMan\Parameters\ProhibitIpSec to 0
// where it is set to anything else.
void FixProhibitIpSec();

// Gives each of the services the VPN needs ("IKEEXT", "PolicyAgent", "RasMan",
// "TapiSrv") the start type it wants, unless it starts automatically already,
// and starts those that must run automatically. The wanted type of "PolicyAgent"
// depends on the system's version.
void FixVPNServices(const platform::WindowsVersion& version);

// Only on Windows XP (5.1): moves "\Device\NdisWanIp" to the front of the TCP/IP
// binding order, keeping the order of the others.
void PatchDNS(const platform::WindowsVersion& version);

// Empties the system's DNS cache with "resolvectl flush-caches" (looked up in
// PATH). A system without resolvectl keeps no DNS cache of its own, so there is
// nothing to empty: true. False, with one log line, when the flush fails or does
// not end within 5 seconds.
bool FlushDnsCache();
