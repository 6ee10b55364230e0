/*
 * Decides whether a host is reached through the user's HTTP proxy, reads that proxy's URL and
 * builds the CONNECT request for it. The bypass list is sorted once, in its constructor, into
 * address blocks, patterns and a flag for dotless names, and a lookup tries the blocks first, then
 * the flag, then the patterns. Names and patterns are both lowered, so their case does not count.
 * Credentials are decoded when the URL is parsed and encoded again, as Basic, when the request is
 * built.
 */
#include "helpers/tunnel-core/upstream_proxy.h"

#include <algorithm>
#include <cctype>

#include "helpers/proxy-engine/http_head.h"
#include "encoding/encoding.h"

namespace tunnelcore {
namespace {

// Escaped credentials are decoded; text with a stray "%" is taken as it stands.
std::string Credential(const std::string& text) { return proxyengine::PercentDecode(text).value_or(text); }

std::string Authority(const std::string& host, uint16_t port) {
  // Without brackets an IPv6 address would run into the port: "::1" and 443 give "[::1]:443".
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "*" matches any run of characters, everything else itself.
bool Matches(std::string_view pattern, std::string_view text) {
  // On a mismatch the last "*" takes one character more and matching resumes after it. With "*ab"
  // and "aab", the first "a" matches but "b" fails on the second, so t goes back to 1 and "ab"
  // then fits to the end.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

ProxyBypassList::ProxyBypassList(const std::string& text) {
  std::string blocks;
  size_t start = 0;
  while (start < text.size()) {
    // With no separator left, end is the text's size, so start passes it and the loop stops.
    // Neighbouring separators, as in "a, b", give an empty entry, skipped below.
    const size_t end = std::min(text.find_first_of(";, \t\r\n", start), text.size());
    const std::string entry = Lower(text.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "<local>") {
      local_ = true;
    } else if (entry.find('*') == std::string::npos && AddressBytes(entry.substr(0, entry.find('/')))) {
      blocks += entry + "\n";
    } else {
      // Plain names land here too; without a "*" they match only a whole name.
      patterns_.push_back(entry);
    }
  }
  std::vector<std::string> problems;
  blocks_ = RouteTable::Parse(blocks, problems);
}

bool ProxyBypassList::Bypasses(const std::string& host) const {
  if (blocks_.Contains(host)) return true;
  const std::string name = Lower(host);
  // The colon test keeps IPv6 addresses such as "::1", which have no dot either, from counting as
  // local names.
  if (local_ && name.find('.') == std::string::npos && name.find(':') == std::string::npos) return true;
  return std::any_of(patterns_.begin(), patterns_.end(),
                     [&](const std::string& pattern) { return Matches(pattern, name); });
}

std::optional<UpstreamProxy> ParseUpstreamProxyUrl(const std::string& url, std::string& error) {
  constexpr std::string_view kScheme = "http://";
  std::string lower = url.substr(0, kScheme.size());
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower != kScheme) {
    error = "the upstream proxy URL must begin with http://";
    return std::nullopt;
  }
  std::string rest = url.substr(kScheme.size());
  UpstreamProxy proxy;
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string userInfo = rest.substr(0, at);
    // The first colon splits, so a password may hold more of them: "ann:a:b" gives "ann" and
    // "a:b". Without a colon the password stays empty.
    const size_t colon = userInfo.find(':');
    proxy.username = Credential(userInfo.substr(0, colon));
    if (colon != std::string::npos) proxy.password = Credential(userInfo.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  rest = rest.substr(0, rest.find('/'));
  const std::optional<proxyengine::HostPort> endpoint = proxyengine::ParseAuthority(rest);
  if (!endpoint) {
    error = "the upstream proxy URL must name host:port";
    return std::nullopt;
  }
  proxy.host = endpoint->host;
  proxy.port = endpoint->port;
  return proxy;
}

std::string ProxyConnectRequest(const UpstreamProxy& proxy, const std::string& host, uint16_t port) {
  const std::string authority = Authority(host, port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.username.empty()) {
    std::string token = Base64Encode(proxy.username + ":" + proxy.password);
    // A line break inside the token would end the header early.
    token.erase(std::remove(token.begin(), token.end(), '\n'), token.end());
    request += "Proxy-Authorization: Basic " + token + "\r\n";
  }
  request += "\r\n";
  return request;
}

}  // namespace tunnelcore
