/*
 * Turns a request for an encoded URL into a fetch and hands the result back to whoever asked.
 * Handle checks the target, copies the headers that may travel on, chooses between proxy and
 * direct access, and parks the respond callback under a number. The fetcher's thread then only
 * posts that number and the result to the io_context, where Answer finds the callback and calls
 * it. The map of parked callbacks and the counter are therefore used without a lock.
 */
#include "helpers/tunnel-core/url_proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "common/tunnel_core_protocol.h"

namespace tunnelcore {
namespace {

constexpr std::string_view kPrefix = coreprotocol::kUrlProxyPathPrefix;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts keep negative char values away from std::tolower, which does not accept them.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Headers that describe this hop or the body's framing, which libcurl makes
// itself; the compression one is left out too, since the body goes back as it
// came and without its encoding header.
bool IsForwarded(const std::string& name) {
  static constexpr std::array<std::string_view, 11> kDropped = {
      "Host",       "Content-Length",     "Transfer-Encoding",
      "Connection", "Proxy-Connection",   "Keep-Alive",
      "Expect",     "Accept-Encoding",    "TE",
      "Upgrade",    "Proxy-Authorization"};
  return std::none_of(kDropped.begin(), kDropped.end(),
                      [&](std::string_view dropped) { return EqualsIgnoringCase(name, dropped); });
}

proxyengine::IOriginFormHandler::Response TextAnswer(int status, const std::string& message) {
  return {status, "text/plain; charset=utf-8", message + "\n"};
}

}  // namespace

std::optional<std::string> DirectUrlOf(const std::string& target) {
  if (target.rfind(kPrefix, 0) != 0) return std::nullopt;
  std::optional<std::string> url =
      proxyengine::PercentDecode(std::string_view(target).substr(kPrefix.size()));
  if (!url) return std::nullopt;
  std::string scheme = url->substr(0, url->find("://"));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if ((scheme != "http" && scheme != "https") || url->size() <= scheme.size() + 3) return std::nullopt;
  // Decoding can bring out spaces, line breaks or other control characters, which have no place in
  // a URL. Bytes from 0x80 up pass.
  const bool printable = std::all_of(url->begin(), url->end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) != 0x7F;
  });
  if (!printable) return std::nullopt;
  return url;
}

std::string HostOfUrl(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return {};
  }
  std::string text = host;
  // curl allocated the host text, so it is copied first and then released with curl's own
  // function.
  curl_free(host);
  return text;
}

void UrlProxy::Handle(const proxyengine::HttpHead& request, std::string body, Respond respond) {
  const std::optional<std::string> url = DirectUrlOf(request.second);
  if (!url) {
    // Posted, so that respond runs after Handle has returned, as it does for a fetched answer.
    return asio::post(io_, [respond] {
      respond(TextAnswer(404, "Ask for /direct/ followed by a URL-encoded http or https URL."));
    });
  }
  FetchRequest fetch;
  fetch.method = request.first;
  fetch.url = *url;
  fetch.body = std::move(body);
  fetch.stallTimeout = stallTimeout_;
  for (const proxyengine::HttpHeader& header : request.headers) {
    if (IsForwarded(header.name)) fetch.headers.push_back(header.name + ": " + header.value);
  }
  // Without this libcurl would add "Expect: 100-continue" to larger bodies.
  fetch.headers.push_back("Expect:");
  // When the host is bypassed, fetch.proxy stays empty and the fetch goes direct.
  if (upstreamProxy_ && !upstreamProxy_->bypass.Bypasses(HostOfUrl(*url))) {
    const bool ipv6 = upstreamProxy_->host.find(':') != std::string::npos;
    fetch.proxy = "http://" + (ipv6 ? "[" + upstreamProxy_->host + "]" : upstreamProxy_->host) + ":" +
                  std::to_string(upstreamProxy_->port);
    // Passed apart from the proxy URL, so the decoded credentials need no escaping again.
    fetch.proxyUsername = upstreamProxy_->username;
    fetch.proxyPassword = upstreamProxy_->password;
  }
  // The answer is kept here, on the io_context's thread: the fetcher's thread
  // carries only its number, so nothing of the connection is touched there.
  const uint64_t id = nextId_++;
  waiting_.emplace(id, std::move(respond));
  // Both lambdas hold a bare this, so the object must outlive the fetcher's calls and the posted
  // answers. If the fetcher has ended, no answer comes and the callback stays parked until
  // DropWaiting.
  fetcher_.Fetch(std::move(fetch), [this, id](FetchResult result) {
    asio::post(io_, [this, id, result = std::move(result)]() mutable { Answer(id, std::move(result)); });
  });
}

void UrlProxy::Answer(uint64_t id, FetchResult result) {
  const auto found = waiting_.find(id);
  // DropWaiting may have forgotten the request while its result was on the way.
  if (found == waiting_.end()) return;
  Respond respond = std::move(found->second);
  // Erased before the call, so a callback that reaches back into this object finds the map
  // settled, and no request is answered twice.
  waiting_.erase(found);
  if (!result.answered) return respond(TextAnswer(502, "The URL cannot be fetched: " + result.error));
  respond({static_cast<int>(result.status),
           result.contentType.empty() ? "application/octet-stream" : result.contentType,
           std::move(result.body)});
}

}  // namespace tunnelcore
