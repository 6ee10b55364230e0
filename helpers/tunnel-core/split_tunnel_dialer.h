#pragma once
// The dialer the local proxies use once split tunnelling may apply: a
// destination whose address lies in the routes of the client's own region is
// reached directly, with an "Untunneled" notice; every other destination, host
// names included, goes through the tunnel. Until routes are set (or when none
// verified) everything is tunnelled.
//
// Everything here runs on the io_context's thread.

#include <asio.hpp>

#include <memory>
#include <optional>
#include <string>

#include "helpers/proxy-engine/direct_dialer.h"
#include "helpers/proxy-engine/upstream.h"
#include "helpers/tunnel-core/route_table.h"

namespace tunnelcore {

class NoticeWriter;

class SplitTunnelDialer final : public proxyengine::IUpstreamDialer {
 public:
  // `tunnel` outlives the dialer.
  SplitTunnelDialer(asio::io_context& io, proxyengine::IUpstreamDialer& tunnel, NoticeWriter& notices,
                    std::chrono::seconds directConnectTimeout)
      : tunnel_(tunnel), direct_(io, directConnectTimeout), notices_(notices) {}
  SplitTunnelDialer(const SplitTunnelDialer&) = delete;
  SplitTunnelDialer& operator=(const SplitTunnelDialer&) = delete;

  void Dial(const std::string& host, uint16_t port, DialHandler handler) override;

  // The routes reached directly from now on; dials already made stay as they are.
  void SetRoutes(RouteTable routes) { routes_ = std::move(routes); }

 private:
  proxyengine::IUpstreamDialer& tunnel_;
  proxyengine::DirectDialer direct_;
  NoticeWriter& notices_;
  std::optional<RouteTable> routes_;
};

}  // namespace tunnelcore
