#pragma once
// The desktop back end of the Internet settings: GNOME's proxy settings and how
// the per-connection options map onto them. Used by internet_settings_linux.cpp
// only (and its tests); nothing here includes GLib.
//
// Mapping of the flags (checked in this order):
//  - PROXY_TYPE_AUTO_PROXY_URL or PROXY_TYPE_AUTO_DETECT: mode "auto". GNOME uses
//    its "autoconfig-url" when one is set and detects the proxy (WPAD) when it is
//    empty; the URL itself is the user's and is never written.
//  - PROXY_TYPE_PROXY: mode "manual", with the hosts of the proxy text.
//  - otherwise (PROXY_TYPE_DIRECT alone, or nothing): mode "none".
// Read back, "manual" gives DIRECT|PROXY, "auto" DIRECT|AUTO_PROXY_URL with a URL
// and DIRECT|AUTO_DETECT without, "none" DIRECT.

#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "platform/internet_settings.h"

namespace platform::gnome {

struct HostPort {
  std::string host;
  int port = 0;
  bool operator==(const HostPort&) const = default;
};

// The keys of "org.gnome.system.proxy" that the mapping reads or writes.
struct DesktopProxyState {
  std::string mode = "none";
  std::string autoconfigUrl;
  std::vector<std::string> ignoreHosts;
  HostPort http;
  HostPort https;
  HostPort ftp;
  HostPort socks;
  // The written keys ("mode", "ignore-hosts", "http.host", "http.port", ...) that
  // hold no value of the user's own, only the schema's default: writing the state
  // resets them, so that putting the user's settings back stores nothing in their
  // settings database that they had not stored there.
  std::set<std::string> unsetKeys;
  bool operator==(const DesktopProxyState&) const = default;
};

// The options a desktop state stands for.
ConnectionProxyOptions OptionsFromDesktop(const DesktopProxyState& state);

// The desktop state that stands for the options, starting from the current one:
// keys the options do not decide (the autoconfig URL, the port of a protocol
// without a host) keep their current values, and a key stays unset only while it
// keeps its current value.
DesktopProxyState DesktopFromOptions(const ConnectionProxyOptions& options, const DesktopProxyState& current);

Json::Value DesktopStateToJson(const DesktopProxyState& state);
// False for a value that is not a state written by DesktopStateToJson. A state
// stored before unset keys were kept has every key set.
bool DesktopStateFromJson(const Json::Value& value, DesktopProxyState& state);

// True when the schema is installed and a session bus is there. Never starts a
// bus of its own.
bool DesktopProxyAvailable();
// Reads the current state. False when the desktop is not available.
bool ReadDesktopProxy(DesktopProxyState& state);
// Writes every key of the state except the autoconfig URL in one change (the
// unset keys as resets) and waits for it to be handed over. 0 or an error (EACCES
// for a key the desktop does not let us write). The caller serialises calls.
int WriteDesktopProxy(const DesktopProxyState& state);

}  // namespace platform::gnome
