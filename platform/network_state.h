#pragma once
// Whether this machine is connected to the Internet now, and how, as the kernel's
// interfaces and routing table tell it.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One record of the connection state. Without a connection (or when the kernel's
// facts cannot be read) `valid` is false and the other members say nothing.
struct InternetConnectionState {
  bool valid = false;
  // Some interface other than loopback holds an address, connected or not.
  bool configured = false;
  // The default route leaves through an interface that is not a dial-up link.
  bool lan = false;
  // The default route leaves through a dial-up (PPP) link.
  bool modem = false;
  // This system has no "work offline" switch, so this stays false.
  bool offline = false;
  // The default connection's proxy settings name a proxy server.
  bool proxy = false;
  // A dial-up (PPP) interface exists.
  bool rasInstalled = false;
};

// What the state is decided from; filled by the Linux back end, or by tests.
struct NetworkInterfaceFacts {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool pointToPointProtocol = false;
  // An IPv4 address, or an IPv6 address other than link-local.
  bool routableAddress = false;
};

struct NetworkFacts {
  std::vector<NetworkInterfaceFacts> interfaces;
  // The interfaces that default routes (IPv4 or IPv6) leave through.
  std::vector<std::string> defaultRouteInterfaces;
  bool proxy = false;
};

InternetConnectionState InternetConnectionStateFromFacts(const NetworkFacts& facts);

// The interfaces of the usable default routes in the texts of /proc/net/route
// and /proc/net/ipv6_route (either may be empty); rejecting routes are left out.
std::vector<std::string> DefaultRouteInterfaces(std::string_view ipv4Routes, std::string_view ipv6Routes);

// The state now. False (with an invalid record) when there is no connection or
// the interfaces cannot be listed. May be called from any thread.
bool GetInternetConnectionState(InternetConnectionState& state);

}  // namespace platform
