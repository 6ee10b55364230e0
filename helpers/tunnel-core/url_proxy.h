#pragma once
// The URL proxy: the HTTP port answers "/direct/" followed by a URL-encoded
// absolute http(s) URL by fetching that URL (through the upstream proxy when one
// is set) and returning its status and body.

#include <asio.hpp>

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "helpers/proxy-engine/proxy_listener.h"
#include "helpers/tunnel-core/upstream_proxy.h"
#include "helpers/tunnel-core/web_fetcher.h"

namespace tunnelcore {

// Nullopt unless the request target is "/direct/<encoded http or https URL>".
std::optional<std::string> DirectUrlOf(const std::string& target);

// The host of an absolute URL, brackets of an IPv6 address kept; empty when
// the URL does not parse.
std::string HostOfUrl(const std::string& url);

// Runs on the io_context's thread; the fetches run on the fetcher's.
class UrlProxy final : public proxyengine::IOriginFormHandler {
 public:
  UrlProxy(asio::io_context& io, WebFetcher& fetcher, std::optional<UpstreamProxy> upstreamProxy,
           std::chrono::seconds stallTimeout)
      : io_(io), fetcher_(fetcher), upstreamProxy_(std::move(upstreamProxy)), stallTimeout_(stallTimeout) {}
  UrlProxy(const UrlProxy&) = delete;
  UrlProxy& operator=(const UrlProxy&) = delete;

  void Handle(const proxyengine::HttpHead& request, std::string body, Respond respond) override;
  // Forgets the requests still being fetched, at shutdown.
  void DropWaiting() { waiting_.clear(); }

 private:
  void Answer(uint64_t id, FetchResult result);

  asio::io_context& io_;
  WebFetcher& fetcher_;
  std::optional<UpstreamProxy> upstreamProxy_;
  std::chrono::seconds stallTimeout_;
  uint64_t nextId_ = 1;
  std::unordered_map<uint64_t, Respond> waiting_;
};

}  // namespace tunnelcore
