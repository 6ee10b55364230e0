#include <asio.hpp>

#include "helpers/proxy-engine/client_connection.h"
#include "helpers/proxy-engine/dial_error.h"
#include "helpers/proxy-engine/http_head.h"

namespace proxyengine {
namespace {

std::string TextResponse(int status, const std::string& message) {
  return HttpSimpleResponse(status, "text/plain; charset=utf-8", message + "\n");
}

bool StartsWithIgnoringCase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

class HttpConnection final : public ClientConnection {
 public:
  using ClientConnection::ClientConnection;

 private:
  void OnReceived() override { head_ ? TakeBody() : TakeHead(); }

  void TakeHead() {
    // The whole inbox is parsed afresh each time, as nothing is removed from it until the head is
    // complete.
    HttpHeadResult result = ParseHttpRequestHead(inbox_);
    switch (result.status) {
      case ParseStatus::NeedMore:
        return ReadMore();
      case ParseStatus::Invalid:
        return SendAndClose(TextResponse(result.errorStatus, result.error));
      case ParseStatus::Done:
        break;
    }
    // What follows the head stays in inbox_: it is the start of a body or of tunnelled data.
    inbox_.erase(0, result.consumed);
    head_ = std::move(result.head);
    const std::string& target = head_->second;
    if (head_->first == "CONNECT") return Tunnel();
    if (StartsWithIgnoringCase(target, "http://")) return Forward();
    if (!target.empty() && target.front() == '/' && options_.originFormHandler != nullptr) {
      return StartBody();
    }
    SendAndClose(TextResponse(400, "This is a proxy: the request needs an absolute http:// URI."));
  }

  void Tunnel() {
    const std::optional<HostPort> endpoint = ParseAuthority(head_->second);
    if (!endpoint) return SendAndClose(TextResponse(400, "CONNECT needs host:port."));
    Dial(*endpoint, [this, endpoint = *endpoint](std::unique_ptr<IUpstream> upstream) {
      if (options_.observer != nullptr) options_.observer->TunnelOpened(endpoint);
      // The shared holder makes the lambda copyable, as the target of a std::function must be; a
      // captured unique_ptr would not allow that.
      auto held = std::make_shared<std::unique_ptr<IUpstream>>(std::move(upstream));
      Send("HTTP/1.1 200 Connection established\r\n\r\n", [this, held] { StartRelay(std::move(*held), {}); });
    });
  }

  void Forward() {
    const std::optional<AbsoluteHttpUri> uri = ParseAbsoluteHttpUri(head_->second);
    if (!uri) return SendAndClose(TextResponse(400, "The request URI is not a valid http:// URI."));
    // The framing is settled before the dial, so a request refused here opens no connection.
    const BodyFramingResult body = RequestBodyFraming(*head_);
    if (!body.framing) return SendAndClose(TextResponse(body.errorStatus, body.error));
    std::string toOrigin = SerializeHttpHead(OriginRequestHead(*head_, *uri, *body.framing));
    Dial(uri->endpoint, [this, toOrigin = std::move(toOrigin),
                         framing = *body.framing](std::unique_ptr<IUpstream> upstream) {
      if (options_.observer != nullptr) options_.observer->RequestRelayed(head_->second);
      StartRelay(std::move(upstream), toOrigin, RequestBodyFilter(framing));
    });
  }

  void Dial(const HostPort& endpoint, std::function<void(std::unique_ptr<IUpstream>)> connected) {
    if (options_.dialer == nullptr) {
      return SendAndClose(TextResponse(403, "This port does not relay to other servers."));
    }
    auto self = shared_from_this();
    options_.dialer->Dial(
        endpoint.host, endpoint.port,
        [this, self, connected = std::move(connected)](std::error_code error,
                                                       std::unique_ptr<IUpstream> upstream) {
          // The negotiation may have ended during the dial; returning then destroys the upstream
          // unused.
          if (!Negotiating()) return;
          if (error) {
            return SendAndClose(TextResponse(HttpStatusForDialError(error),
                                             "The destination cannot be reached: " + error.message()));
          }
          connected(std::move(upstream));
        });
  }

  // An origin-form request answered by the handler: its body is collected first.
  void StartBody() {
    const BodyFramingResult body = RequestBodyFraming(*head_);
    if (!body.framing) return SendAndClose(TextResponse(body.errorStatus, body.error));
    if (body.framing->kind == BodyFraming::Kind::Chunked) {
      return SendAndClose(TextResponse(411, "A request body needs a Content-Length."));
    }
    // Compared at full width, before the cast below could shorten the number, and before any wait
    // for the body.
    if (body.framing->length > options_.maxRequestBody) {
      return SendAndClose(TextResponse(413, "The request body is too large."));
    }
    bodyLength_ = static_cast<size_t>(body.framing->length);
    // A client that sent this Expect may hold its body back until told to go on. With a length of
    // 10 and 4 bytes here, the 100 goes out first; with all 10 here, it is left out.
    if (bodyLength_ > inbox_.size() && head_->HasToken("Expect", "100-continue")) {
      return Send("HTTP/1.1 100 Continue\r\n\r\n", [this] { TakeBody(); });
    }
    TakeBody();
  }

  void TakeBody() {
    if (inbox_.size() < bodyLength_) return ReadMore();
    // The inbox holds at least the body by now, so this only cuts: bytes after the body are
    // dropped, as the reply announces that the connection closes.
    inbox_.resize(bodyLength_);
    StopNegotiationTimer();
    auto self = shared_from_this();
    options_.originFormHandler->Handle(
        *head_, std::move(inbox_), [this, self](IOriginFormHandler::Response response) {
          if (!Negotiating()) return;
          SendAndClose(HttpSimpleResponse(response.status, response.contentType, response.body));
        });
  }

  std::optional<HttpHead> head_;
  size_t bodyLength_ = 0;
};

}  // namespace

std::shared_ptr<ClientConnection> MakeHttpConnection(asio::ip::tcp::socket socket,
                                                     const ProxyListenerOptions& options,
                                                     std::shared_ptr<ConnectionSet> connections) {
  return std::make_shared<HttpConnection>(std::move(socket), options, std::move(connections));
}

}  // namespace proxyengine
