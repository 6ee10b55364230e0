/*
 * Runs the ends of a proxied connection inside the test process: origins that accept on loopback,
 * clients that connect to them, and the proxy engine in between. The origins and the engine settle
 * their ports in the constructor before starting their thread, and their destructors make that
 * thread stop, then join it. What a thread has seen reaches the test as a vector copied under a
 * mutex, or as an answer over the socket. A fetch enters at one of the engine's two ports, passes
 * the recording dialer and goes on to an origin.
 */
#include "tests/helpers/proxy-engine/proxy_test_support.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <stdexcept>

namespace helpertest {

Origin::Origin() {
  server_.Get("/small", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("small body", "text/plain");
  });
  server_.Get("/big", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(BigBody(), "application/octet-stream");
  });
  server_.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.body, "application/octet-stream");
  });
  server_.Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    response.status = std::stoi(request.matches[1]);
    response.set_content("status " + std::string(request.matches[1]), "text/plain");
  });
  server_.set_payload_max_length(64 * 1024 * 1024);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the origin cannot listen");
  // The port is bound before the thread starts, so port_ needs no lock. Waiting for the server to
  // run lets stop() in the destructor meet a running loop.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Origin::~Origin() {
  server_.stop();
  thread_.join();
}

std::string Origin::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

const std::string& Origin::BigBody() {
  static const std::string body = [] {
    std::string bytes(kBigSize, '\0');
    // The i / 4096 term shifts each 4 KiB block by one, so a lost or swapped block shows: byte 0
    // is 0, byte 4096 is 1. The pattern repeats after 1 MiB.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    return bytes;
  }();
  return body;
}

namespace {

// A listening socket on 127.0.0.1 at a free port.
int ListenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed sin_port makes bind pick a free port, which getsockname then writes back into the
  // same struct.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("a test origin cannot listen");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// A short send counts as failure, which is what ends the endless scripts. MSG_NOSIGNAL turns a
// closed peer into an error instead of a SIGPIPE that would kill the test process.
bool SendAll(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

CountingOrigin::CountingOrigin() {
  listener_ = ListenOnLoopback(port_);
  thread_ = std::thread([this] {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    size_t received = 0;
    char buffer[4096];
    // Ends when the client's half-close arrives as 0, or on an error. The answer waits for that,
    // so 3000 and then 2000 bytes give "got 5000" only after the client stops sending.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) received += static_cast<size_t>(n);
    SendAll(fd, "got " + std::to_string(received));
    ::close(fd);
  });
}

CountingOrigin::~CountingOrigin() {
  // Ends an accept that is still waiting.
  ::shutdown(listener_, SHUT_RDWR);
  // The listener is closed after the join because the thread may still be using it. A connection
  // being read holds up the join until its client finishes.
  thread_.join();
  ::close(listener_);
}

ScriptedOrigin::ScriptedOrigin(Script script) : script_(script) {
  listener_ = ListenOnLoopback(port_);
  thread_ = std::thread([this] {
    for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) Serve(fd);
  });
}

ScriptedOrigin::~ScriptedOrigin() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::vector<std::string> ScriptedOrigin::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void ScriptedOrigin::Serve(int fd) {
  // A proxy that never lets go would otherwise hold the origin, and the test, forever.
  const timeval limit{30, 0};
  // The limits apply to each call, not to the whole connection: 30 seconds of silence end
  // readToEnd, and a send stalled that long makes SendAll return false.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  std::string received;
  const auto readToEnd = [&] {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
      // Taken before the append, so the answer goes out once, on the read that completes the head.
      // Searching all of the received bytes finds a blank line split between two reads.
      const bool headWasIncomplete = received.find("\r\n\r\n") == std::string::npos;
      received.append(buffer, static_cast<size_t>(n));
      if (script_ == Script::AnswerOk && headWasIncomplete &&
          received.find("\r\n\r\n") != std::string::npos) {
        SendAll(fd, kOkAnswer);
        ::shutdown(fd, SHUT_WR);
      }
    }
  };
  const std::string noise(16 * 1024, 'x');
  switch (script_) {
    case Script::CloseAtOnce:
      break;
    case Script::OtherProtocol:
      SendAll(fd, "SSH-2.0-Other\r\n");
      readToEnd();
      break;
    case Script::EndlessNoise:
      while (SendAll(fd, noise)) {
      }
      break;
    case Script::EndlessBody:
      // Without a Content-Length the body lasts until the connection closes, so a client cannot
      // tell that it has had enough.
      if (SendAll(fd, "HTTP/1.1 200 OK\r\n\r\n")) {
        while (SendAll(fd, noise)) {
        }
      }
      break;
    case Script::AnswerOk:
      readToEnd();
      break;
  }
  ::close(fd);
  // The entry is added after the close, so a client can see its connection end a moment before
  // Received() lists it. Scripts that do not read add an empty string.
  std::lock_guard<std::mutex> lock(mutex_);
  received_.push_back(std::move(received));
}

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection is not an exception here: fd_ becomes -1 and Connected() reports it,
  // which IsListening relies on.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void RawClient::ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

std::string RawClient::Read(size_t count, std::chrono::milliseconds time) {
  // One deadline covers the whole call, so a peer that trickles single bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + time;
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    // Asks for no more than is still missing, so later bytes stay in the socket for the next read:
    // with 4 of 10 bytes held, at most 6 are taken.
    const ssize_t n = ::recv(fd_, buffer, std::min(sizeof(buffer), count - bytes.size()), 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

std::optional<std::string> RawClient::ReadToEnd(std::chrono::milliseconds time) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    // An error such as a reset counts as the end, just like a close. Running out of time gives
    // nullopt instead and drops the bytes read so far.
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

namespace {

size_t Collect(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  // libcurl aborts the transfer when the callback returns a count other than the one it was
  // handed.
  return size * count;
}

FetchOutcome Fetch(const std::string& url, const std::string& proxy, bool tunnel,
                   const std::optional<std::string>& postBody) {
  FetchOutcome outcome;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  if (tunnel) curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &outcome.body);
  // Not a form: the origin limits those to a few kilobytes.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  if (postBody) {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying, so the body must live until the transfer is
    // over. The explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
  }
  const CURLcode code = curl_easy_perform(curl);
  // An origin's 404 still counts as transferred, since libcurl is not told to fail on such
  // statuses; status tells them apart.
  outcome.transferred = code == CURLE_OK;
  outcome.error = curl_easy_strerror(code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return outcome;
}

}  // namespace

FetchOutcome FetchThroughProxy(ProxyKind kind, int proxyPort, const std::string& url,
                               const std::optional<std::string>& postBody) {
  const std::string address = "127.0.0.1:" + std::to_string(proxyPort);
  switch (kind) {
    // With socks5h the proxy gets the host name unresolved, so looking it up is left to the
    // engine's side.
    case ProxyKind::Socks5:
      return Fetch(url, "socks5h://" + address, false, postBody);
    case ProxyKind::HttpForward:
      return Fetch(url, "http://" + address, false, postBody);
    case ProxyKind::HttpConnect:
      return Fetch(url, "http://" + address, true, postBody);
  }
  return {};
}

FetchOutcome FetchDirectly(const std::string& url) { return Fetch(url, "", false, std::nullopt); }

class EngineOnThread::RecordingDialer final : public proxyengine::IUpstreamDialer {
 public:
  explicit RecordingDialer(asio::io_context& io) : direct_(io, std::chrono::seconds(10)) {}
  void Dial(const std::string& host, uint16_t port, DialHandler handler) override {
    {
      // The lock covers just the note, not the dial that follows. Noting first means that a dial
      // which fails is listed too.
      std::lock_guard<std::mutex> lock(mutex_);
      dialed_.push_back(host + ":" + std::to_string(port));
    }
    direct_.Dial(host, port, std::move(handler));
  }
  std::vector<std::string> Dialed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dialed_;
  }

 private:
  proxyengine::DirectDialer direct_;
  mutable std::mutex mutex_;
  std::vector<std::string> dialed_;
};

EngineOnThread::EngineOnThread(Options options) : dialer_(std::make_unique<RecordingDialer>(io_)) {
  for (const auto protocol : {proxyengine::ProxyProtocol::Socks5, proxyengine::ProxyProtocol::Http}) {
    proxyengine::ProxyListenerOptions listenerOptions;
    listenerOptions.protocol = protocol;
    // The listeners are handed a plain pointer; dialer_ is declared before them and so is
    // destroyed after them.
    listenerOptions.dialer = dialer_.get();
    listenerOptions.negotiationTimeout = options.negotiationTimeout;
    listenerOptions.originFormHandler = options.originFormHandler;
    std::error_code error;
    auto listener = proxyengine::ProxyListener::Open(io_, listenerOptions, error);
    if (!listener) throw std::runtime_error("cannot listen: " + error.message());
    listener->Start();
    (protocol == proxyengine::ProxyProtocol::Socks5 ? socks_ : http_) = std::move(listener);
  }
  thread_ = std::thread([this] { io_.run(); });
}

EngineOnThread::~EngineOnThread() {
  Run([this] {
    socks_->Close();
    http_->Close();
  });
  // The order matters: the listeners close on the engine's thread while it still runs, then
  // dropping the work guard lets io_.run() return once its handlers are done, and the join can
  // finish.
  work_.reset();
  thread_.join();
}

std::vector<std::string> EngineOnThread::Dialed() const { return dialer_->Dialed(); }

// Must not be called on the engine's thread, which would then wait for a handler that only it can
// run. Waiting is also what keeps the captured references valid.
void EngineOnThread::Run(const std::function<void()>& function) {
  std::promise<void> done;
  asio::post(io_, [&] {
    function();
    done.set_value();
  });
  done.get_future().wait();
}

// The probe is a real connection, closed at once without sending, so the listener sees a client
// come and go.
bool IsListening(int port) { return RawClient(port).Connected(); }

}  // namespace helpertest
