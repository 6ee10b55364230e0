/*
 * Checks how the kernel's routing tables and facts about network interfaces are turned into a
 * statement on whether the machine is online. Parsing and judgement are tested apart, on fixed
 * text and fixed facts, so those results do not depend on the machine. The last test asks the live
 * system, where it can only check that the answer does not contradict itself.
 */
#include "platform/network_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::InternetConnectionState;
using platform::NetworkFacts;
using platform::NetworkInterfaceFacts;

// Copied from a Debian machine with Wi-Fi, a docker bridge and an unreachable
// IPv6 default on loopback, as the kernel adds one without an IPv6 uplink.
const char kIpv4Routes[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "wlp2s0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "wlp2s0\t0002A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
    "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n";
// The numbers are hexadecimal, and only the last line is a usable default route. The first has a
// prefix length of 40, which is 64 bits, so it covers just the local link. The second has prefix
// length 0, but its flags 00200200 contain the reject bit 0200 and lack the up bit 0001. The third
// has prefix length 0 and flags 00000003, up and through a gateway.
const char kIpv6Routes[] =
    "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth1\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth1\n";

TEST(DefaultRouteTest, UsableDefaultRoutesOfBothFamiliesNameTheirInterfaces) {
  // Only the first line has both a zero destination and a zero mask, and its flags 0003 mean up
  // and through a gateway. The other wlp2s0 line and docker0 lead to particular networks.
  EXPECT_EQ(platform::DefaultRouteInterfaces(kIpv4Routes, ""), std::vector<std::string>{"wlp2s0"});
  EXPECT_EQ(platform::DefaultRouteInterfaces("", kIpv6Routes), std::vector<std::string>{"eth1"});
  EXPECT_EQ(platform::DefaultRouteInterfaces(kIpv4Routes, kIpv6Routes),
            (std::vector<std::string>{"wlp2s0", "eth1"}));

  // A route that is down or rejecting, or a prefix that only looks like zero, is no way out.
  const char down[] =
      "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
      "eth0\t00000000\t0102A8C0\t0002\t0\t0\t0\t00000000\n"
      "eth1\t00000000\t00000000\t0201\t0\t0\t0\t00000000\n"
      "eth2\t00000000\t00000000\t0001\t0\t0\t0\t000000FF\n";
  EXPECT_TRUE(platform::DefaultRouteInterfaces(down, "").empty());
  EXPECT_TRUE(platform::DefaultRouteInterfaces("", "").empty());
  // Lines that cannot be parsed count as no route and are not an error.
  EXPECT_TRUE(platform::DefaultRouteInterfaces("garbage\nnot a route line\n", "short line\n").empty());
}

NetworkInterfaceFacts Link(const char* name, bool up, bool address, bool ppp = false) {
  NetworkInterfaceFacts facts;
  facts.name = name;
  facts.up = up;
  facts.routableAddress = address;
  facts.pointToPointProtocol = ppp;
  return facts;
}

NetworkInterfaceFacts Loopback() {
  // Up and with an address, like a working link, so that only the loopback flag can keep it from
  // counting as a connection.
  NetworkInterfaceFacts facts = Link("lo", true, true);
  facts.loopback = true;
  return facts;
}

TEST(InternetStateTest, ConnectedOnlyThroughAnUpInterfaceWithAnAddressThatCarriesTheDefaultRoute) {
  struct Case {
    const char* name;
    NetworkFacts facts;
    InternetConnectionState expected;  // valid, configured, lan, modem, offline, proxy, RAS
  };
  // The interface that carries the default route decides the kind of connection: in the dial-up
  // case eth0 is up as well, yet lan stays false because the route leads through ppp0. Without a
  // connection every field is false, even the proxy one when a proxy is set, as the last case
  // shows.
  const Case cases[] = {
      {"ethernet with a default route",
       {{Loopback(), Link("eth0", true, true)}, {"eth0"}, false},
       {true, true, true, false, false, false, false}},
      {"dial-up carries the default route",
       {{Loopback(), Link("eth0", true, true), Link("ppp0", true, true, true)}, {"ppp0"}, false},
       {true, true, false, true, false, false, true}},
      {"proxy reported when connected",
       {{Link("eth0", true, true)}, {"eth0"}, true},
       {true, true, true, false, false, true, false}},
      {"address but no default route", {{Loopback(), Link("eth0", true, true)}, {}, false}, {}},
      {"default route through a link without an address", {{Link("eth0", true, false)}, {"eth0"}, false}, {}},
      {"default route through a link that is down", {{Link("eth0", false, true)}, {"eth0"}, false}, {}},
      {"loopback alone", {{Loopback()}, {"lo"}, false}, {}},
      {"nothing at all", {{}, {}, true}, {}},
  };
  for (const auto& c : cases) {
    const InternetConnectionState state = platform::InternetConnectionStateFromFacts(c.facts);
    const auto& e = c.expected;
    EXPECT_EQ(state.valid, e.valid) << c.name;
    EXPECT_EQ(state.configured, e.configured) << c.name;
    EXPECT_EQ(state.lan, e.lan) << c.name;
    EXPECT_EQ(state.modem, e.modem) << c.name;
    EXPECT_EQ(state.offline, e.offline) << c.name;
    EXPECT_EQ(state.proxy, e.proxy) << c.name;
    EXPECT_EQ(state.rasInstalled, e.rasInstalled) << c.name;
  }
}

TEST(InternetStateTest, TheLiveStateIsConsistent) {
  InternetConnectionState state;
  const bool connected = platform::GetInternetConnectionState(state);
  EXPECT_EQ(connected, state.valid);
  // A machine without a network passes too; only a connected one has to name its kind of link.
  if (state.valid) {
    EXPECT_TRUE(state.lan || state.modem);
    EXPECT_TRUE(state.configured);
  }
}

}  // namespace
