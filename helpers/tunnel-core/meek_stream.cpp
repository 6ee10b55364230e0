/*
 * Carries a byte stream over a series of HTTP POSTs and hands the caller one end of a socket pair
 * to use as its connection. OpenMeekStream chooses the endpoint, lets Open make the first exchange
 * on the calling thread, then gives the stream to a detached thread that runs the pump. The pump
 * reads what the caller wrote, sends it masked through Exchange and writes the unmasked answer
 * back. Configure must come before the first exchange, and Open before the pump. A stop reaches
 * the pump through an atomic flag and an eventfd.
 */
#include "helpers/tunnel-core/meek_stream.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <system_error>
#include <thread>

#include "common/certificate_pin.h"
#include "common/meek_wire.h"
#include "encoding/encoding.h"

namespace tunnelcore {
namespace {

using Clock = std::chrono::steady_clock;

// What one request carries at most; the server's answers are bounded alike.
constexpr size_t kMaxRequestBytes = 256 * 1024;
constexpr long kConnectTimeoutSeconds = 20;
// An exchange is over in well under a second unless the path is broken.
constexpr long kExchangeTimeoutMilliseconds = 30000;
constexpr int kFrontPort = 443;
// The socket pair's buffers: the pump and libssh may each run ahead by this much.
constexpr int kPairBufferBytes = 1 << 20;

// "[v6]" for an IPv6 address, as URLs and libcurl's connect-to entries want it.
std::string UrlHost(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// A fronting address is an address or name, with ":port" when the front does
// not listen on 443 ("[v6]:port" for IPv6).
bool SplitFrontingAddress(const std::string& text, std::string& host, int& port) {
  port = kFrontPort;
  std::string portText;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      portText = text.substr(close + 2);
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    host = text.substr(0, text.find(':'));
    portText = text.substr(text.find(':') + 1);
  } else {
    host = text;
  }
  if (!portText.empty()) {
    // At most five digits reach std::stoi, so it cannot throw; 99999 gets through here and is
    // refused by the range check below.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::stoi(portText);
  }
  return !host.empty() && port > 0 && port <= 65535;
}

// libcurl takes a return value other than the number of bytes offered as a write error and ends
// the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// The stream's own stop, and during the first exchange the session maker's.
struct StopFlags {
  const std::atomic<bool>* own = nullptr;
  const std::function<bool()>* calledOff = nullptr;
};

// A nonzero return makes libcurl abort the transfer, so a stop need not wait for the exchange to
// time out. It reads own unchecked, which is why Configure sets that before the first exchange.
int CheckStop(void* flags, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const StopFlags*>(flags);
  return *stop->own || (stop->calledOff != nullptr && (*stop->calledOff)()) ? 1 : 0;
}

// libcurl calls this with the TLS context of a new connection before its handshake; the last
// argument is the pin given as CURLOPT_SSL_CTX_DATA.
CURLcode InstallPin(CURL*, void* context, void* pin) {
  static_cast<CertificatePin*>(pin)->InstallOn(static_cast<SSL_CTX*>(context));
  return CURLE_OK;
}

}  // namespace

std::optional<MeekEndpoint> MeekEndpointFor(const ServerEntry& entry, TunnelProtocol protocol,
                                            std::string& error) {
  if (!entry.HasCapability(ProtocolName(protocol))) {
    error = std::string("it offers no ") + ProtocolName(protocol);
    return std::nullopt;
  }
  MeekEndpoint endpoint;
  endpoint.cookiePublicKey = Base64Decode(entry.meekCookieEncryptionPublicKey);
  endpoint.obfuscatedKey = entry.meekObfuscatedKey;
  // The length check also refuses a key that is absent from the entry.
  if (endpoint.cookiePublicKey.size() != meek::kCookieKeySize) {
    error = "its meek cookie key is not usable";
    return std::nullopt;
  }
  if (protocol == TunnelProtocol::FrontedMeek) {
    if (entry.meekFrontingDomain.empty() || entry.meekFrontingAddresses.empty()) {
      error = "it names no fronting domain or address";
      return std::nullopt;
    }
    // One generator per thread, seeded at its first use, needs no lock when sessions are made on
    // several threads.
    static thread_local std::mt19937 random{std::random_device{}()};
    const std::string& picked = entry.meekFrontingAddresses[std::uniform_int_distribution<size_t>(
        0, entry.meekFrontingAddresses.size() - 1)(random)];
    int port = 0;
    if (!SplitFrontingAddress(picked, endpoint.peerAddress, port)) {
      error = "its fronting address " + picked + " is not usable";
      return std::nullopt;
    }
    endpoint.url = "https://" + entry.meekFrontingDomain + "/";
    endpoint.connectTo = entry.meekFrontingDomain + ":" + std::to_string(kFrontPort) + ":" +
                         UrlHost(endpoint.peerAddress) + ":" + std::to_string(port);
    endpoint.hostHeader = entry.meekFrontingHost.empty() ? entry.meekFrontingDomain : entry.meekFrontingHost;
    return endpoint;
  }
  if (entry.meekServerPort <= 0 || entry.meekServerPort > 65535) {
    error = "it has no meek port";
    return std::nullopt;
  }
  const bool https = protocol == TunnelProtocol::UnfrontedMeekHttps;
  if (https && entry.webServerCertificate.empty()) {
    error = "it has no certificate to pin its meek port's to";
    return std::nullopt;
  }
  endpoint.peerAddress = entry.ipAddress;
  endpoint.url = std::string(https ? "https://" : "http://") + UrlHost(entry.ipAddress) + ":" +
                 std::to_string(entry.meekServerPort) + "/";
  if (https) endpoint.pinnedCertificate = entry.webServerCertificate;
  return endpoint;
}

// Successive idle exchanges give 100, 200, 400, 800, 1600, 3200 and then 5000 ms, as 6400 is over
// the limit. An exchange that moved bytes resets the wait to zero, so the next idle one starts
// again at 100.
std::chrono::milliseconds MeekPollSchedule::After(bool movedBytes) {
  if (movedBytes) {
    idleWait_ = std::chrono::milliseconds(0);
  } else {
    idleWait_ = idleWait_.count() == 0 ? kFirstIdleWait : std::min(idleWait_ * 2, kLongestIdleWait);
  }
  return idleWait_;
}

// The state of one session. libcurl is given the addresses of received, stopFlags and pin, so the
// object must stay where it was built; MeekStream holds it on the heap for that reason.
struct MeekStream::Impl {
  Impl(MeekEndpoint streamEndpoint, std::optional<UpstreamProxy> upstreamProxy)
      : endpoint(std::move(streamEndpoint)),
        proxy(std::move(upstreamProxy)),
        secrets(meek::MakeSessionSecrets()),
        up(secrets.streamKey, meek::StreamMask::Direction::Up),
        down(secrets.streamKey, meek::StreamMask::Direction::Down),
        wakeup(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~Impl() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (ours >= 0) ::close(ours);
    ::close(wakeup);
  }

  bool Configure(std::string& error) {
    // Made once from the session's secrets and put in the header list, so each request of the
    // stream carries the same cookie.
    const std::string cookie =
        meek::MakeCookieValue(secrets, endpoint.cookiePublicKey, endpoint.obfuscatedKey);
    easy = curl_easy_init();
    if (cookie.empty() || easy == nullptr) {
      error = "cannot set up the meek requests";
      return false;
    }
    curl_easy_setopt(easy, CURLOPT_URL, endpoint.url.c_str());
    // The pump runs on a thread of its own, where libcurl must not use signals for its timeouts.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
    // Progress reporting has to be switched on, or libcurl would not call CheckStop at all.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CheckStop);
    stopFlags.own = &stopRequested;
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &stopFlags);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kExchangeTimeoutMilliseconds);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    headers = curl_slist_append(headers, ("Cookie: " + meek::MakeCookieName() + "=" + cookie).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    // Each body goes at once, without a wait for "100 Continue".
    headers = curl_slist_append(headers, "Expect:");
    if (!endpoint.hostHeader.empty())
      headers = curl_slist_append(headers, ("Host: " + endpoint.hostHeader).c_str());
    // libcurl keeps the pointer to this list and does not copy it, so the list has to last as long
    // as requests are made.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (!endpoint.connectTo.empty()) {
      connectTo = curl_slist_append(nullptr, endpoint.connectTo.c_str());
      curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
    }
    if (!endpoint.pinnedCertificate.empty()) {
      if (!pin.Decode(endpoint.pinnedCertificate)) {
        error = "its pinned certificate does not decode";
        return false;
      }
      // On this branch the server is identified by the pin and not by its host name, so this
      // setting and the callback that installs the pin belong together.
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &InstallPin);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &pin);
    } else if (const char* trustFile = std::getenv("SSL_CERT_FILE");
               trustFile != nullptr && *trustFile != '\0') {
      // The library is built with a trust store of its own and would not look.
      curl_easy_setopt(easy, CURLOPT_CAINFO, trustFile);
    }
    if (proxy && !proxy->bypass.Bypasses(endpoint.peerAddress)) {
      const std::string proxyUrl = "http://" + UrlHost(proxy->host) + ":" + std::to_string(proxy->port);
      curl_easy_setopt(easy, CURLOPT_PROXY, proxyUrl.c_str());
      // Asks the proxy for a CONNECT tunnel even when the URL is plain http, so the proxy relays
      // bytes and does not handle the POSTs itself.
      curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
      if (!proxy->username.empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy->username.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
      }
    } else {
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
    }
    return true;
  }

  // One round trip: the bytes go up masked, the answer comes back unmasked.
  std::optional<std::string> Exchange(std::string upstream, std::string& error) {
    // Masking is done in place, which is why the body is taken by value. libcurl does not copy
    // POSTFIELDS either, so this string must live until the transfer returns.
    up.Apply(upstream.data(), upstream.size());
    // The last exchange moved this string out; clearing it gives it a known state before
    // CollectBody appends again.
    received.clear();
    // The length is given explicitly because the body is binary and may hold zero bytes, where
    // libcurl would otherwise stop counting. An idle poll sends length 0.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upstream.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, upstream.data());
    const CURLcode result = curl_easy_perform(easy);
    if (result != CURLE_OK) {
      error = std::string("the meek request failed: ") + curl_easy_strerror(result);
      return std::nullopt;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      error = "the meek server answered " + std::to_string(status);
      return std::nullopt;
    }
    down.Apply(received.data(), received.size());
    return std::move(received);
  }

  // What the SSH side has written, without waiting; false once it has closed.
  bool ReadAvailable(std::string& bytes) {
    char chunk[64 * 1024];
    while (bytes.size() < kMaxRequestBytes) {
      // The request limit also bounds the last read: with 250 KiB gathered, at most 6 KiB more is
      // taken and the rest waits for the next request.
      const ssize_t n = ::recv(ours, chunk, std::min(sizeof(chunk), kMaxRequestBytes - bytes.size()), 0);
      if (n > 0) {
        bytes.append(chunk, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // EAGAIN means that nothing more is waiting for now. A return of 0, the other end closed,
        // or another error gives false.
        return n < 0 && errno == EAGAIN;
      }
    }
    return true;
  }

  // Waits for the descriptor's events, a stop or the time; false on a stop.
  bool Wait(short events, std::optional<Clock::time_point> until) {
    int timeout = -1;
    // Rounded up, so that 0.4 ms left waits 1 ms and does not spin on a zero timeout; a time
    // already past gives 0. Without a time, -1 waits indefinitely.
    if (until)
      timeout = static_cast<int>(
          std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count()));
    // Nothing reads the eventfd empty, so after one Wake each later poll returns at once.
    pollfd entries[2] = {{ours, events, 0}, {wakeup, POLLIN, 0}};
    // An interrupted poll counts as an ordinary wakeup, since the callers try their read or write
    // again anyway.
    if (::poll(entries, 2, timeout) < 0 && errno != EINTR) return false;
    return !stopRequested;
  }

  bool WriteAll(const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
      // end the process.
      const ssize_t n = ::send(ours, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      } else if (!Wait(POLLOUT, std::nullopt)) {
        return false;
      }
    }
    return true;
  }

  void Pump() {
    MeekPollSchedule schedule;
    Clock::time_point nextAt = Clock::now();
    std::string error;
    while (!stopRequested) {
      std::string upstream;
      if (!ReadAvailable(upstream)) break;
      // With nothing to send and the next poll not yet due, the pump sleeps until the caller
      // writes or the time comes, then reads again. New bytes therefore cut an idle wait short.
      if (upstream.empty() && Clock::now() < nextAt) {
        if (!Wait(POLLIN, nextAt)) break;
        continue;
      }
      // Noted before the move on the next line, after which upstream no longer tells whether it
      // held anything.
      const bool sent = !upstream.empty();
      const std::optional<std::string> downstream = Exchange(std::move(upstream), error);
      if (!downstream || !WriteAll(*downstream)) break;
      // Bytes in either direction make the next request due at once, even an empty one, so a long
      // answer continues without a pause.
      nextAt = Clock::now() + schedule.After(sent || !downstream->empty());
    }
    // The SSH session sees its stream end.
    ::shutdown(ours, SHUT_RDWR);
  }

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeup, &one, sizeof(one));
  }

  MeekEndpoint endpoint;
  std::optional<UpstreamProxy> proxy;
  // Must stay declared before up and down: members are built in order of declaration, and both
  // masks take their key from here.
  meek::SessionSecrets secrets;
  meek::StreamMask up;
  meek::StreamMask down;
  CertificatePin pin;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  std::string received;
  // The pump's end of the socket pair.
  int ours = -1;
  const int wakeup;
  // Atomic because Stop may set it on one thread while the pump or CheckStop reads it on another.
  std::atomic<bool> stopRequested{false};
  StopFlags stopFlags;
};

MeekStream::MeekStream(MeekEndpoint endpoint, std::optional<UpstreamProxy> proxy)
    : impl_(std::make_unique<Impl>(std::move(endpoint), std::move(proxy))) {}

MeekStream::~MeekStream() {
  if (impl_->connectTo != nullptr) curl_slist_free_all(impl_->connectTo);
}

int MeekStream::Open(const std::function<bool()>& calledOff, std::string& error) {
  if (!meek::Initialize()) {
    error = "the cryptography library does not start";
    return -1;
  }
  if (!impl_->Configure(error)) return -1;
  // Borrowed for the first exchange only. The caller's function may refer to locals that are gone
  // by the time the pump runs, so the pointer is cleared straight after, on failure too.
  impl_->stopFlags.calledOff = &calledOff;
  // An empty body opens the session, so an unreachable server is found here, before a descriptor
  // is handed out.
  std::optional<std::string> greeting = impl_->Exchange({}, error);
  impl_->stopFlags.calledOff = nullptr;
  if (!greeting) return -1;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = "no socket pair for the meek stream";
    return -1;
  }
  for (int end : pair) {
    setsockopt(end, SOL_SOCKET, SO_SNDBUF, &kPairBufferBytes, sizeof(kPairBufferBytes));
    setsockopt(end, SOL_SOCKET, SO_RCVBUF, &kPairBufferBytes, sizeof(kPairBufferBytes));
  }
  // From here the destructor closes this end, while the other is closed below on failure or passes
  // to the caller.
  impl_->ours = pair[0];
  // Only the pump's end becomes non-blocking, as ReadAvailable and WriteAll rely on EAGAIN; the
  // caller's end keeps its default mode.
  fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  // What the server said first (its SSH banner) waits in the pair for the session.
  if (!impl_->WriteAll(*greeting)) {
    ::close(pair[1]);
    error = "cannot hand the meek stream over";
    return -1;
  }
  return pair[1];
}

void MeekStream::Pump() { impl_->Pump(); }

void MeekStream::Stop() {
  // The flag is set before the wakeup so that a pump roused from poll finds it. A pump inside an
  // exchange sees it at libcurl's next call of CheckStop.
  impl_->stopRequested = true;
  impl_->Wake();
}

int OpenMeekStream(TunnelProtocol protocol, const ServerEntry& server, StreamDialer& dialer,
                   std::string& error) {
  std::optional<MeekEndpoint> endpoint = MeekEndpointFor(server, protocol, error);
  if (!endpoint) return -1;
  auto stream = std::make_unique<MeekStream>(std::move(*endpoint), dialer.Proxy());
  // The dialer's wait on a descriptor that is always ready answers at once
  // whether the attempt has been called off or has run past its deadline.
  const int ready = eventfd(1, EFD_CLOEXEC);
  const std::function<bool()> calledOff = [&] { return dialer.Wait(ready, POLLIN) != WaitResult::Ready; };
  const int fd = stream->Open(calledOff, error);
  ::close(ready);
  // Open has left no descriptor to the caller in this case, and the stream frees its own resources
  // as it goes out of scope.
  if (fd < 0) return -1;
  try {
    // Detached: it holds nothing of the maker's and ends with either side.
    std::thread([owned = std::move(stream)] { owned->Pump(); }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
    error = "no thread for the meek stream";
    return -1;
  }
  return fd;
}

}  // namespace tunnelcore
