/*
 * Carries SSH streams inside HTTP requests and responses, taking plain and TLS clients on one
 * port. Start loads the keys, binds the port and starts the Accept thread, which gives each
 * connection a thread running Serve. Serve parses requests and passes them to Answer, where
 * SessionFor turns a cookie into a session with its own socket to the SSH endpoint and Exchange
 * moves the bytes both ways. Sessions are found by id, not by connection, so one session's
 * requests may arrive over several connections. sessionsMutex_ guards the live sessions and the
 * ended ids, and each session's turn puts its exchanges in order.
 */
#include "relay/meek_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "encoding/encoding.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHeadBytes = 16 * 1024;
constexpr size_t kMaxBodyBytes = 1024 * 1024;
// What one response carries at most, so that one session cannot hold a
// connection for long and the client's requests keep their pace.
constexpr size_t kMaxResponseBytes = 256 * 1024;
// How long a request waits for the SSH endpoint's answer before it returns
// empty: long enough that a quick answer rides back on the same round trip,
// short enough that the client's next bytes are not held up much.
constexpr auto kHold = std::chrono::milliseconds(50);
// A connection with no request for this long is closed, as web servers do.
constexpr int kKeepAliveSeconds = 30;
constexpr int kWriteTimeoutMilliseconds = 10000;
constexpr int kConnectTimeoutMilliseconds = 5000;
// Bounds the sleep in Accept, so that finished connections and idle sessions are cleared even when
// no client comes.
constexpr int kAcceptPollMilliseconds = 1000;
// How far a new session's cookie may be from the relay's clock, either way.
constexpr auto kCookieAge = std::chrono::minutes(10);

constexpr std::string_view kNotFoundBody =
    "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n<center><h1>404 Not "
    "Found</h1></center>\r\n"
    "</body>\r\n</html>\r\n";

// A file that cannot be read is not reported here: its text is empty, and Start judges the key by
// the public key derived from it.
std::string ReadKeyFile(const std::filesystem::path& file) {
  std::ifstream stream(file);
  std::stringstream text;
  text << stream.rdbuf();
  return Base64Decode(text.str());
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The result points into the caller's text. For " a b\t" begin is 1 and the last kept index is 3,
// so 3 characters, "a b", remain; blank text gives an empty view.
std::string_view Trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Where the service reaches the relay's own SSH endpoint: a wildcard listen
// address is reached on loopback.
std::string SshHost(const std::string& listenAddress) {
  if (listenAddress == "0.0.0.0" || listenAddress.empty()) return "127.0.0.1";
  if (listenAddress == "::") return "::1";
  return listenAddress;
}

// A non-blocking TCP connection; -1 when it fails.
int ConnectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric addresses alone are accepted, so no name lookup can delay a request.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    error = errno;
    pollfd entry{fd, POLLOUT, 0};
    // A non-blocking connect usually reports EINPROGRESS. The socket turns writable when the
    // attempt ends, well or badly, and SO_ERROR then replaces `error` with the outcome, 0 for
    // success.
    if (error == EINPROGRESS && ::poll(&entry, 1, kConnectTimeoutMilliseconds) == 1) {
      socklen_t size = sizeof(error);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    } else if (error == EINPROGRESS) {
      error = ETIMEDOUT;
    }
  }
  freeaddrinfo(found);
  if (error != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

// Serves the non-blocking SSH sockets and the blocking client sockets alike. The time limit
// applies to each wait, not to the whole write, so a slow peer that keeps taking bytes is not cut
// off. A count of 0 succeeds without sending, as when a request has an empty body.
bool WriteAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::send(fd, bytes, count, MSG_NOSIGNAL);
    if (n > 0) {
      bytes += n;
      count -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, kWriteTimeoutMilliseconds) != 1) return false;
  }
  return true;
}

std::string Response(std::string_view status, std::string_view contentType, std::string_view body,
                     bool close) {
  std::string response = "HTTP/1.1 ";
  response.append(status).append("\r\nContent-Type: ").append(contentType);
  // On a connection that stays open, this length is how the client finds the end of the body.
  response.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  response.append("\r\nCache-Control: no-store\r\n");
  if (close) response.append("Connection: close\r\n");
  response.append("\r\n").append(body);
  return response;
}

}  // namespace

// One client's SSH stream. The session map and any running exchange share ownership, so a session
// that expires during an exchange closes its socket after that exchange lets go.
struct MeekService::Session {
  Session(const meek::SessionSecrets& sessionSecrets, int fd)
      : secrets(sessionSecrets),
        sshFd(fd),
        up(secrets.streamKey, meek::StreamMask::Direction::Up),
        down(secrets.streamKey, meek::StreamMask::Direction::Down) {}
  ~Session() { ::close(sshFd); }

  // Must stay declared before the masks, which are built from its streamKey.
  const meek::SessionSecrets secrets;
  const int sshFd;
  // Steady-clock ticks, atomic because Exchange writes them under `turn` while ExpireIdleSessions
  // reads them under sessionsMutex_.
  std::atomic<Clock::rep> lastUsed{Clock::now().time_since_epoch().count()};
  // One exchange at a time: the streams' order is the order of the turns.
  std::mutex turn;
  meek::StreamMask up;
  meek::StreamMask down;
  // Used with `turn` held, and never reset. An ended session stays in the map until it has been
  // idle long enough, so its cookie gets a 404 meanwhile, not a new SSH connection.
  bool ended = false;
};

// One client connection, plain or TLS. The socket is shut down (not closed) by
// Stop, under the service's mutex, and closed by the connection's own thread.
struct MeekService::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::thread thread;
  std::atomic<bool> finished{false};
  // Bytes past the current request stay here and start the next one.
  std::string buffered;

  ~Connection() {
    // Leaves the socket open, since SSL_set_fd does not hand over ownership of it; Serve closes
    // it.
    if (ssl != nullptr) SSL_free(ssl);
  }

  // Bytes read into `buffered`; false at the end of the connection.
  bool ReadMore() {
    char chunk[16 * 1024];
    const int n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof(chunk))
                                 : static_cast<int>(::recv(fd, chunk, sizeof(chunk), 0));
    // The receive timeout set in Accept also ends up here, which is how an idle connection gets
    // closed.
    if (n <= 0) return false;
    buffered.append(chunk, static_cast<size_t>(n));
    return true;
  }

  bool Write(const std::string& bytes) {
    if (ssl == nullptr) return WriteAll(fd, bytes.data(), bytes.size());
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
};

namespace {

struct Request {
  std::string method;
  std::string version;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The default depends on the version: with no Connection header the value is empty, so HTTP/1.0
  // closes and HTTP/1.1 stays open.
  bool WantsClose() const {
    const auto connection = headers.find("connection");
    const std::string value = connection == headers.end() ? "" : Lower(connection->second);
    return version == "HTTP/1.0" ? value != "keep-alive" : value == "close";
  }
};

enum class HeadResult { Complete, NeedMore, Invalid };

// Parses the head at the start of `bytes` into the request; `length` is the
// head's size with its empty line.
HeadResult ParseHead(const std::string& bytes, Request& request, size_t& length) {
  // The request is left untouched until the whole head has arrived, so Serve can call again on the
  // growing buffer without headers being added twice.
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos)
    return bytes.size() > kMaxHeadBytes ? HeadResult::Invalid : HeadResult::NeedMore;
  // For "GET / HTTP/1.1\r\nA: b\r\n\r\n" end is 20 and length 24, the index where the body starts.
  length = end + 4;
  std::istringstream lines(bytes.substr(0, end));
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream requestLine(line);
  // Has to be present but is not kept: the answer does not depend on the path.
  std::string target;
  // Words that are missing stay empty, so a short request line fails the test below.
  requestLine >> request.method >> target >> request.version;
  if (request.method.empty() || target.empty() || !request.version.starts_with("HTTP/1.")) {
    return HeadResult::Invalid;
  }
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return HeadResult::Invalid;
    const std::string name = Lower(line.substr(0, colon));
    const std::string value(Trim(std::string_view(line).substr(colon + 1)));
    // Several Cookie lines are one list.
    std::string& kept = request.headers[name];
    // Cookie lines "a=1" and "b=2" become "a=1; b=2", which CookieValues can split. Two
    // Content-Length lines of 5 become "5, 5", which Serve refuses because it is not all digits.
    kept = kept.empty() ? value : kept + (name == "cookie" ? "; " : ", ") + value;
  }
  return HeadResult::Complete;
}

// Names are dropped, since the caller tries each value in turn. The split is at the first equals
// sign, so "a=1; b=x=y; c" gives "1" and "x=y"; a part without one is skipped.
std::vector<std::string> CookieValues(const std::string& header) {
  std::vector<std::string> values;
  std::string_view rest(header);
  while (!rest.empty()) {
    const size_t separator = rest.find(';');
    const std::string_view pair = Trim(rest.substr(0, separator));
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos) values.emplace_back(Trim(pair.substr(equals + 1)));
    rest = separator == std::string_view::npos ? std::string_view() : rest.substr(separator + 1);
  }
  return values;
}

}  // namespace

MeekService::MeekService(const RelayConfig& relay, const RelayMeekConfig& config, int sshPort)
    : relay_(relay), config_(config), sshPort_(sshPort) {}

MeekService::~MeekService() {
  // Comes first because connection threads use tls_ until Stop has joined them.
  Stop();
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

// Returns the port in use, and throws std::runtime_error when a step fails. Whatever was opened
// before the failure is kept in members for Stop and the destructor to release.
int MeekService::Start() {
  if (!meek::Initialize()) throw std::runtime_error("meek: the cryptography library does not start");
  keys_.privateKey = ReadKeyFile(config_.cookiePrivateKeyFile);
  keys_.publicKey = meek::CookiePublicKeyOf(keys_.privateKey);
  if (keys_.publicKey.empty()) {
    throw std::runtime_error("meek: " + config_.cookiePrivateKeyFile.string() + " holds no cookie key");
  }
  tls_ = SSL_CTX_new(TLS_server_method());
  if (tls_ == nullptr || SSL_CTX_use_certificate_chain_file(tls_, relay_.certificateFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_, relay_.privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("meek: cannot use the certificate or its key");
  }
  SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(relay_.listenAddress.c_str(), std::to_string(config_.port).c_str(), &hints, &found) != 0) {
    throw std::runtime_error("meek: cannot use the address " + relay_.listenAddress);
  }
  listener_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Lets a restarted relay bind while connections of the previous run are still in TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const bool bound = listener_ >= 0 && ::bind(listener_, found->ai_addr, found->ai_addrlen) == 0 &&
                     ::listen(listener_, 64) == 0;
  // Saved now because freeaddrinfo may change errno.
  const int bindError = errno;
  freeaddrinfo(found);
  if (!bound) {
    throw std::runtime_error("cannot listen for meek on " + relay_.listenAddress + ":" +
                             std::to_string(config_.port) + ": " + std::strerror(bindError));
  }
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  // With a configured port of 0 the system picks one, and this call learns which.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  // Has to exist before the acceptor starts, as Accept polls its read end.
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("meek: no pipe");
  acceptor_ = std::thread([this] { Accept(); });
  return port;
}

void MeekService::Stop() {
  // The first call does the work; a later one, such as the destructor's after an explicit Stop,
  // returns at once.
  if (stopping_.exchange(true)) return;
  if (stopPipe_[1] >= 0) {
    // Wakes Accept from its poll. stopping_ is already set, so its loop then ends.
    [[maybe_unused]] const ssize_t written = ::write(stopPipe_[1], "x", 1);
  }
  // Joined before the connections are touched: Accept's thread is the one that adds and removes
  // them, so the list stays fixed from here on.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (const auto& connection : connections_) {
      // Wakes threads blocked on their sockets. The descriptor stays open, as its own thread
      // closes it.
      if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
    }
  }
  // Joined without the mutex, because Serve takes it to close its socket and would otherwise wait
  // for this thread forever.
  for (const auto& connection : connections_) {
    if (connection->thread.joinable()) connection->thread.join();
  }
  connections_.clear();
  // No exchange is running any more, so this closes the SSH sockets.
  sessions_.clear();
  if (listener_ >= 0) ::close(listener_);
  for (int& fd : stopPipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  listener_ = -1;
}

void MeekService::Accept() {
  while (!stopping_) {
    pollfd entries[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    const int ready = ::poll(entries, 2, kAcceptPollMilliseconds);
    // Both run after each wakeup, timeouts included, so cleanup does not depend on new clients.
    ReapEnded();
    ExpireIdleSessions();
    if (ready <= 0 || (entries[1].revents & POLLIN) != 0 || (entries[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    const timeval idle{kKeepAliveSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof(idle));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof(idle));
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    auto& connection = connections_.emplace_back(std::make_unique<Connection>());
    connection->fd = fd;
    // The raw pointer stays good as the list changes, because each Connection is allocated on its
    // own and freed after its thread is joined.
    connection->thread = std::thread([this, raw = connection.get()] { Serve(*raw); });
  }
}

void MeekService::ReapEnded() {
  std::vector<std::unique_ptr<Connection>> ended;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    // Moves the running connections to the front: with A and C finished, A, B, C becomes B, then A
    // and C, which are taken out.
    auto finished = std::stable_partition(connections_.begin(), connections_.end(),
                                          [](const auto& connection) { return !connection->finished; });
    std::move(finished, connections_.end(), std::back_inserter(ended));
    connections_.erase(finished, connections_.end());
  }
  // The mutex is free again by now, and these threads have set `finished` as their last step, so
  // the joins are short.
  for (const auto& connection : ended) connection->thread.join();
}

void MeekService::ExpireIdleSessions() {
  // Idle time is measured on the steady clock, so a change of the wall clock does not end
  // sessions. Cookie stamps need the wall clock below.
  const Clock::rep oldest = (Clock::now() - config_.idleTimeout).time_since_epoch().count();
  const auto now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  for (auto entry = sessions_.begin(); entry != sessions_.end();) {
    if (entry->second->lastUsed.load() >= oldest) {
      ++entry;
      continue;
    }
    // A cookie may be stamped up to 10 minutes ahead and is accepted until 10 minutes past its
    // stamp. One stamped 12:10 and used at 12:00 would still pass at 12:19, so an id that ended at
    // 12:00 is kept until 12:20.
    endedIds_[entry->first] = now + 2 * kCookieAge;
    entry = sessions_.erase(entry);
  }
  // By now the age test in SessionFor refuses these cookies by itself.
  std::erase_if(endedIds_, [&](const auto& ended) { return ended.second < now; });
}

void MeekService::Serve(Connection& connection) {
  // A TLS client speaks first with a handshake record; anything else is plain HTTP.
  char first = 0;
  // MSG_PEEK leaves the byte in the socket for the TLS handshake or the first read.
  const bool tls = ::recv(connection.fd, &first, 1, MSG_PEEK) == 1 && first == 0x16;
  if (tls) {
    connection.ssl = SSL_new(tls_);
    if (connection.ssl == nullptr || SSL_set_fd(connection.ssl, connection.fd) != 1 ||
        SSL_accept(connection.ssl) != 1) {
      ERR_clear_error();
      // Clearing the pointer marks the handshake as failed for `open` below, and keeps the
      // destructor from freeing it again.
      SSL_free(std::exchange(connection.ssl, nullptr));
    }
  }
  bool open = !tls || connection.ssl != nullptr;
  while (open && !stopping_) {
    Request request;
    size_t headLength = 0;
    HeadResult head = HeadResult::NeedMore;
    // Parsing comes before reading, so a request that is already buffered is answered without
    // waiting for more bytes.
    while ((head = ParseHead(connection.buffered, request, headLength)) == HeadResult::NeedMore) {
      if (!connection.ReadMore()) break;
    }
    if (head == HeadResult::NeedMore) break;
    if (head == HeadResult::Invalid) {
      connection.Write(Response("400 Bad Request", "text/html", kNotFoundBody, true));
      break;
    }
    const auto lengthHeader = request.headers.find("content-length");
    size_t bodyLength = 0;
    if (lengthHeader != request.headers.end()) {
      const std::string& text = lengthHeader->second;
      // Nine digits at most, so std::stoul cannot overflow. "1048577" passes the digit tests but
      // is one over the limit of 1048576 and gets a 413.
      if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(text) > kMaxBodyBytes) {
        connection.Write(Response("413 Request Entity Too Large", "text/html", kNotFoundBody, true));
        break;
      }
      bodyLength = std::stoul(text);
    } else if (request.headers.contains("transfer-encoding")) {
      // Chunked bodies are not decoded, so their end could not be found. With neither header the
      // body is empty.
      connection.Write(Response("411 Length Required", "text/html", kNotFoundBody, true));
      break;
    }
    while (connection.buffered.size() < headLength + bodyLength && connection.ReadMore()) {
    }
    // The client left in the middle of the body, so nothing is passed on.
    if (connection.buffered.size() < headLength + bodyLength) break;
    request.body = connection.buffered.substr(headLength, bodyLength);
    connection.buffered.erase(0, headLength + bodyLength);
    const bool close = request.WantsClose();
    const auto cookie = request.headers.find("cookie");
    const std::string response = Answer(request.method, cookie == request.headers.end() ? "" : cookie->second,
                                        std::move(request.body), close);
    open = connection.Write(response) && !close;
  }
  if (connection.ssl != nullptr) SSL_shutdown(connection.ssl);
  {
    // Closing and clearing the descriptor under the mutex keeps Stop from shutting down a number
    // that the system has already given to another socket.
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    ::close(connection.fd);
    connection.fd = -1;
  }
  // Must stay last: once it is set, ReapEnded may join this thread and free the connection.
  connection.finished = true;
}

// Anything but a completed exchange gets the same 404 page: another method, no cookie that opens,
// a refused session or one that has ended.
std::string MeekService::Answer(const std::string& method, const std::string& cookieHeader, std::string body,
                                bool close) {
  if (method == "POST") {
    for (const std::string& value : CookieValues(cookieHeader)) {
      const std::shared_ptr<Session> session = SessionFor(value);
      // A value that yields no session may be an unrelated cookie, so the next one is tried.
      if (!session) continue;
      std::optional<std::string> downstream = Exchange(*session, std::move(body));
      // The body has been moved away by now, so no further cookie may be tried with it.
      if (!downstream) break;
      return Response("200 OK", "application/octet-stream", *downstream, close);
    }
  }
  return Response("404 Not Found", "text/html", kNotFoundBody, close);
}

std::shared_ptr<MeekService::Session> MeekService::SessionFor(const std::string& cookieValue) {
  const std::optional<meek::SessionSecrets> secrets =
      meek::OpenCookieValue(cookieValue, keys_, config_.obfuscatedKey);
  if (!secrets) return nullptr;
  const std::string id(secrets->sessionId.begin(), secrets->sessionId.end());
  {
    // Released before connecting, which may take up to 5 seconds, so that other sessions' requests
    // are not held up.
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    const auto found = sessions_.find(id);
    // A cookie that names a session with another stream key was not made by
    // the session's client.
    if (found != sessions_.end())
      return found->second->secrets.streamKey == secrets->streamKey ? found->second : nullptr;
    const auto madeAt = std::chrono::system_clock::time_point(std::chrono::seconds(secrets->madeAt));
    const auto now = std::chrono::system_clock::now();
    // Reached for unknown ids alone: a live session has returned above, so its cookie keeps
    // working however old it grows. An ended id is refused, so its cookie cannot start a second
    // stream.
    if (endedIds_.contains(id) || madeAt < now - kCookieAge || madeAt > now + kCookieAge) return nullptr;
  }
  const int fd = ConnectTo(SshHost(relay_.listenAddress), sshPort_);
  if (fd < 0) return nullptr;
  // If another request has put the session in first, this one is destroyed on return and its spare
  // SSH connection closes.
  auto session = std::make_shared<Session>(*secrets, fd);
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  // Two first requests of one session may race; the first one in wins.
  return sessions_.emplace(id, session).first->second;
}

// Sends the request's bytes to the SSH endpoint and returns what it answers, possibly nothing.
// nullopt means that the session is over.
std::optional<std::string> MeekService::Exchange(Session& session, std::string upstream) {
  std::lock_guard<std::mutex> turn(session.turn);
  session.lastUsed = Clock::now().time_since_epoch().count();
  if (session.ended) return std::nullopt;
  session.up.Apply(upstream.data(), upstream.size());
  // After a failed write it is unknown how much got through, so the stream cannot be resumed and
  // the session ends.
  if (!WriteAll(session.sshFd, upstream.data(), upstream.size())) {
    session.ended = true;
    return std::nullopt;
  }
  std::string downstream;
  const Clock::time_point holdUntil = Clock::now() + kHold;
  char chunk[64 * 1024];
  while (downstream.size() < kMaxResponseBytes) {
    const ssize_t n =
        ::recv(session.sshFd, chunk, std::min(sizeof(chunk), kMaxResponseBytes - downstream.size()), 0);
    if (n > 0) {
      downstream.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) {
      // What the endpoint sent before it ended still goes out; the next request finds the session gone.
      session.ended = true;
      break;
    }
    // Once the socket runs dry, bytes in hand go out at once; the hold applies while there are
    // none.
    if (!downstream.empty() || stopping_) break;
    // Rounded up, so that 0.4 ms left waits 1 ms instead of ending the hold early.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(holdUntil - Clock::now());
    pollfd entry{session.sshFd, POLLIN, 0};
    if (wait.count() <= 0 || ::poll(&entry, 1, static_cast<int>(wait.count())) == 0) break;
  }
  if (session.ended && downstream.empty()) return std::nullopt;
  session.down.Apply(downstream.data(), downstream.size());
  // Stamped again, so that idle time counts from the end of the exchange.
  session.lastUsed = Clock::now().time_since_epoch().count();
  return downstream;
}
