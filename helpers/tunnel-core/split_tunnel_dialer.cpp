/*
 * Hands each dial, handler included, to exactly one of two dialers, announcing the direct ones
 * before they start.
 */
#include "helpers/tunnel-core/split_tunnel_dialer.h"

#include "common/tunnel_core_protocol.h"
#include "helpers/tunnel-core/notice_writer.h"

namespace tunnelcore {

void SplitTunnelDialer::Dial(const std::string& host, uint16_t port, DialHandler handler) {
  if (!routes_ || !routes_->Contains(host)) return tunnel_.Dial(host, port, std::move(handler));
  // Brackets keep the port apart from an IPv6 literal's own colons: ::1 with 443 becomes
  // [::1]:443.
  const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  Json::Value data;
  data[coreprotocol::kAddressMember] = (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  notices_.Notice(coreprotocol::kUntunneledNotice, data);
  direct_.Dial(host, port, std::move(handler));
}

}  // namespace tunnelcore
