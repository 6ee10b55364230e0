/*
 * Decides whether the machine is connected by joining two views of the kernel on the interface
 * name: the address list from getifaddrs and the default routes in the /proc tables.
 * GetInternetConnectionState gathers these facts and the proxy setting, then hands them to
 * InternetConnectionStateFromFacts, which asks the system nothing. The route parsers work on plain
 * text in the same way, so parsing and decision can both be run on made-up input.
 */
#include "platform/network_state.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/internet_settings.h"

namespace platform {
namespace {

// Route flags of <linux/route.h>, which the kernel prints in hexadecimal.
constexpr unsigned long kRouteUp = 0x0001;
constexpr unsigned long kRouteReject = 0x0200;
// The hardware type /sys/class/net/<name>/type gives a PPP link (ARPHRD_PPP).
constexpr int kHardwareTypePpp = 512;

// Text that does not start with a hexadecimal number makes stoul throw and counts as unusable.
// "0003" has the up bit and passes; "0201" is up but rejecting, so it fails.
bool UsableRouteFlags(const std::string& hexFlags) {
  unsigned long flags = 0;
  try {
    flags = std::stoul(hexFlags, nullptr, 16);
  } catch (const std::exception&) {
    return false;
  }
  return (flags & kRouteUp) != 0 && (flags & kRouteReject) == 0;
}

// Keeps first-seen order and holds a name once, even when an interface carries both an IPv4 and an
// IPv6 default route.
void AddInterface(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// Lines of "Iface Destination Gateway Flags RefCnt Use Metric Mask ...", after a heading.
void AddIpv4DefaultRoutes(std::string_view text, std::vector<std::string>& names) {
  std::istringstream lines{std::string(text)};
  std::string line;
  // Drops the heading; with empty text this read fails and the loop below does not run.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refCount, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
    if (destination == "00000000" && mask == "00000000" && UsableRouteFlags(flags))
      AddInterface(names, iface);
  }
}

// Lines of "destination prefix-length source prefix-length next-hop metric refcnt use flags device".
void AddIpv6DefaultRoutes(std::string_view text, std::vector<std::string>& names) {
  std::istringstream lines{std::string(text)};
  std::string line;
  // This table has no heading, so the first line is already a route.
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string destination, prefixLength, source, sourceLength, nextHop, metric, refCount, use, flags,
        device;
    if (!(fields >> destination >> prefixLength >> source >> sourceLength >> nextHop >> metric >> refCount >>
          use >> flags >> device)) {
      continue;
    }
    // The kernel writes the address as 32 hexadecimal digits without colons and the length as two,
    // so ::/0 is 32 zeros and "00".
    const bool anyDestination = destination == std::string(32, '0') && prefixLength == "00";
    if (anyDestination && UsableRouteFlags(flags)) AddInterface(names, device);
  }
}

// A file that cannot be opened yields an empty string, which the parsers read as no routes. Reads
// up to the end because /proc files report a size of zero.
std::string ReadWholeFile(const char* path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool IsPppLink(const std::string& name) {
  std::ifstream file("/sys/class/net/" + name + "/type");
  int type = 0;
  return (file >> type) && type == kHardwareTypePpp;
}

// getifaddrs may give an entry without an address, or one of another family such as a packet
// address; neither counts. Loopback addresses pass here and are left out later by the interface's
// flag.
bool RoutableAddress(const sockaddr* address) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) return true;
  if (address->sa_family != AF_INET6) return false;
  const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
  return !IN6_IS_ADDR_LINKLOCAL(&ipv6->sin6_addr);
}

// One record per interface, merged from getifaddrs' one entry per address.
bool ListInterfaces(std::vector<NetworkInterfaceFacts>& interfaces) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    auto found = std::find_if(interfaces.begin(), interfaces.end(), [&](const NetworkInterfaceFacts& facts) {
      return facts.name == entry->ifa_name;
    });
    if (found == interfaces.end()) {
      NetworkInterfaceFacts facts;
      facts.name = entry->ifa_name;
      facts.up = (entry->ifa_flags & IFF_UP) != 0;
      facts.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      facts.pointToPointProtocol = IsPppLink(facts.name);
      // Inserting may move the vector's storage, so the iterator is taken anew from the result.
      found = interfaces.insert(interfaces.end(), facts);
    }
    // Once true it stays true, so a link-local entry after a global one does not undo it.
    found->routableAddress = found->routableAddress || RoutableAddress(entry->ifa_addr);
  }
  freeifaddrs(list);
  return true;
}

bool DefaultConnectionUsesProxy() {
  ConnectionProxyOptions options;
  if (SystemInternetSettings().QueryConnectionProxy("", options) != 0) return false;
  return (options.flags & PROXY_TYPE_PROXY) != 0;
}

}  // namespace

std::vector<std::string> DefaultRouteInterfaces(std::string_view ipv4Routes, std::string_view ipv6Routes) {
  std::vector<std::string> names;
  AddIpv4DefaultRoutes(ipv4Routes, names);
  AddIpv6DefaultRoutes(ipv6Routes, names);
  return names;
}

InternetConnectionState InternetConnectionStateFromFacts(const NetworkFacts& facts) {
  InternetConnectionState state;
  for (const auto& link : facts.interfaces) {
    // Comes before the skip below, so a PPP interface without an address still counts as
    // installed.
    if (link.pointToPointProtocol) state.rasInstalled = true;
    if (link.loopback || !link.routableAddress) continue;
    state.configured = true;
    const auto& routes = facts.defaultRouteInterfaces;
    const bool carriesDefaultRoute = std::find(routes.begin(), routes.end(), link.name) != routes.end();
    if (!link.up || !carriesDefaultRoute) continue;
    (link.pointToPointProtocol ? state.modem : state.lan) = true;
  }
  state.valid = state.lan || state.modem;
  state.proxy = facts.proxy;
  // Clears what the loop found, such as `configured`, so that an invalid record carries no
  // half-answers.
  if (!state.valid) return {};
  return state;
}

bool GetInternetConnectionState(InternetConnectionState& state) {
  NetworkFacts facts;
  // Reset first, so that the early return below leaves an invalid record and not the caller's old
  // one.
  state = {};
  if (!ListInterfaces(facts.interfaces)) return false;
  facts.defaultRouteInterfaces =
      DefaultRouteInterfaces(ReadWholeFile("/proc/net/route"), ReadWholeFile("/proc/net/ipv6_route"));
  facts.proxy = DefaultConnectionUsesProxy();
  state = InternetConnectionStateFromFacts(facts);
  return state.valid;
}

}  // namespace platform
