#pragma once
// The URL proxy of the HTTPS client's fail-over: a one-off connection over the
// catalogue's tunnel-core transport, whose server entry has no address, which
// makes the transport run its program in URL-proxy mode. The system proxy
// settings are left alone; the program's HTTP port is the URL proxy's port.

#include <memory>

#include "threads/stop_signal.h"
#include "net/url_proxy_provider.h"
#include "transports/transport_catalog.h"

class UrlProxyProvider : public IUrlProxyProvider {
 public:
  // The catalogue is not owned and outlives the provider and its proxies.
  explicit UrlProxyProvider(const TransportCatalog& catalog);
  UrlProxyProvider(const UrlProxyProvider&) = delete;
  UrlProxyProvider& operator=(const UrlProxyProvider&) = delete;

  // Throws the stop exception of a stop signalled meanwhile, or another
  // exception when there is no "CoreTransport", it does not connect or reports
  // no HTTP port. Called on the requesting thread; the proxy it returns is torn
  // down on the thread that destroys it.
  std::unique_ptr<IUrlProxy> StartUrlProxy(const StopCondition& stopCondition) override;

 private:
  const TransportCatalog& catalog_;
};
