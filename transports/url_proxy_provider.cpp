/*
 * Wraps a one-off TransportConnection in an object whose lifetime is that of the proxy: the
 * constructor connects and reads the port, and destruction tears the connection down.
 * StartUrlProxy makes a new transport for each call, so proxies share none.
 */
#include "transports/url_proxy_provider.h"

#include <stdexcept>

#include "common/server_entry.h"
#include "transports/transport_connection.h"

namespace {

constexpr const wchar_t* kTunnelCoreProtocol = L"CoreTransport";

// Owns the transport, the address-less server entry it was handed and the
// connection; the connection, declared last, is torn down before either goes.
class TransportUrlProxy : public IUrlProxyProvider::IUrlProxy {
 public:
  TransportUrlProxy(std::unique_ptr<ITransport> transport, const StopCondition& stopCondition)
      : transport_(std::move(transport)) {
    // The call blocks until connected or throws; true keeps the system proxy settings untouched,
    // and no receivers are passed.
    connection_.Establish(stopCondition, *transport_, nullptr, nullptr, nullptr, &serverEntry_, true);
    port_ = connection_.UpdatedSessionInfo().GetLocalHttpProxyPort();
    // A throw here still destroys the finished members, so the connection just made is torn down.
    if (port_ <= 0) throw std::runtime_error("the URL proxy reported no HTTP port");
  }

  int HttpProxyPort() const override { return port_; }

 private:
  const std::unique_ptr<ITransport> transport_;
  const ServerEntry serverEntry_;
  TransportConnection connection_;
  int port_ = 0;
};

}  // namespace

UrlProxyProvider::UrlProxyProvider(const TransportCatalog& catalog) : catalog_(catalog) {}

std::unique_ptr<IUrlProxyProvider::IUrlProxy> UrlProxyProvider::StartUrlProxy(
    const StopCondition& stopCondition) {
  std::unique_ptr<ITransport> transport = catalog_.CreateTransport(kTunnelCoreProtocol);
  if (!transport) throw std::runtime_error("no transport \"CoreTransport\" in the catalogue");
  return std::make_unique<TransportUrlProxy>(std::move(transport), stopCondition);
}
