#pragma once
// The URL proxy that a failed direct request is repeated through: a one-shot
// local HTTP proxy that answers "/direct/<url-encoded URL>" by fetching that URL
// on the client's behalf. The program hands in the implementation that brings up
// a tunnel-core connection in URL-proxy mode; tests hand in their own.

#include <memory>

#include "threads/stop_signal.h"

class IUrlProxyProvider {
 public:
  // A running URL proxy; destroying it stops the proxy.
  class IUrlProxy {
   public:
    virtual ~IUrlProxy() = default;
    // The HTTP port the proxy listens on at 127.0.0.1.
    virtual int HttpProxyPort() const = 0;
  };

  virtual ~IUrlProxyProvider() = default;

  // Starts a URL proxy for one request. A stop reason of the condition that is
  // signalled meanwhile leaves as its stop exception; any other failure throws
  // some other exception. Called on the requesting thread.
  virtual std::unique_ptr<IUrlProxy> StartUrlProxy(const StopCondition& stopCondition) = 0;
};
