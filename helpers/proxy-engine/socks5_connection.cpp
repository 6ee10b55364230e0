/*
 * Serves one client of the local SOCKS5 proxy from its greeting to the relay. Received bytes
 * gather in inbox_, and greeted_ decides whether they are parsed as the greeting or as the
 * request. Once a request is complete, the dialer opens the upstream; its outcome becomes the
 * reply, and on success the relay starts after that reply. Parse errors end the negotiation early.
 */
#include <asio.hpp>

#include "helpers/proxy-engine/client_connection.h"
#include "helpers/proxy-engine/dial_error.h"
#include "helpers/proxy-engine/socks5_request.h"

namespace proxyengine {
namespace {

class Socks5Connection final : public ClientConnection {
 public:
  using ClientConnection::ClientConnection;

 private:
  void OnReceived() override { greeted_ ? TakeRequest() : TakeGreeting(); }

  void TakeGreeting() {
    const Socks5Greeting greeting = ParseSocks5Greeting(inbox_);
    switch (greeting.status) {
      case ParseStatus::NeedMore:
        return ReadMore();
      case ParseStatus::Invalid:
        return Abort();
      case ParseStatus::Done:
        break;
    }
    // A client may send its request right behind the greeting. Those bytes stay in inbox_, and
    // TakeRequest parses them before it asks for more.
    inbox_.erase(0, greeting.consumed);
    if (!greeting.offersNoAuthentication) return SendAndClose(Socks5MethodSelection(false));
    greeted_ = true;
    Send(Socks5MethodSelection(true), [this] { TakeRequest(); });
  }

  void TakeRequest() {
    const Socks5Request request = ParseSocks5Request(inbox_);
    switch (request.status) {
      case ParseStatus::NeedMore:
        return ReadMore();
      case ParseStatus::Invalid:
        return request.sendReply ? SendAndClose(Socks5ReplyBytes(request.reply)) : Abort();
      case ParseStatus::Done:
        break;
    }
    inbox_.erase(0, request.consumed);
    if (options_.dialer == nullptr) return SendAndClose(Socks5ReplyBytes(Socks5Reply::NotAllowed));
    // The dial ends later, so the handler shares ownership and keeps this object alive until then.
    auto self = std::static_pointer_cast<Socks5Connection>(shared_from_this());
    options_.dialer->Dial(request.host, request.port,
                          [self](std::error_code error, std::unique_ptr<IUpstream> upstream) {
                            self->Connected(error, std::move(upstream));
                          });
  }

  void Connected(std::error_code error, std::unique_ptr<IUpstream> upstream) {
    // If the negotiation is over by the time the dial ends, returning here destroys the upstream,
    // which closes it.
    if (!Negotiating()) return;
    if (error) return SendAndClose(Socks5ReplyBytes(Socks5ReplyForDialError(error)));
    // The stream is held by the handler until the reply has gone out.
    auto held = std::make_shared<std::unique_ptr<IUpstream>>(std::move(upstream));
    // A lambda holding a unique_ptr could not be copied; the shared_ptr around it makes this one
    // copyable.
    Send(Socks5ReplyBytes(Socks5Reply::Succeeded), [this, held] { StartRelay(std::move(*held), {}); });
  }

  bool greeted_ = false;
};

}  // namespace

std::shared_ptr<ClientConnection> MakeSocks5Connection(asio::ip::tcp::socket socket,
                                                       const ProxyListenerOptions& options,
                                                       std::shared_ptr<ConnectionSet> connections) {
  return std::make_shared<Socks5Connection>(std::move(socket), options, std::move(connections));
}

}  // namespace proxyengine
