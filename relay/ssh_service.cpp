/*
 * Accepts SSH sessions through libssh and carries their direct-tcpip channels to TCP destinations.
 * Start opens the listener and the acceptor thread; an accepted socket goes through Adopt, which
 * gives the session a thread running Serve. On that thread libssh calls the Session callbacks,
 * which check the login, connect destinations and mark channels as readable, while Serve's loop
 * moves the bytes with the two pump functions. Threads meet at mutex_, which guards the session
 * list and the socket numbers, and at the atomic flags stopping_ and ended. Stop joins the
 * acceptor first, then cuts the sockets and joins the sessions.
 */
#include "relay/ssh_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <list>
#include <stdexcept>
#include <string>

#include "relay/forwarded_connections.h"
#include "relay/listen_failure.h"

namespace {

// Bytes read from a channel and not yet written to its destination; beyond this
// the channel is not read, so the client's window closes.
constexpr size_t kMaxPendingToTarget = 256 * 1024;
// Read size of both pumps. As PumpToTarget tests its limit before a read and not after, the queue
// can pass 256 KiB by nearly one chunk: 262,143 bytes queued plus a full read of 65,536 makes
// 327,679.
constexpr size_t kChunk = 64 * 1024;
// A login attempt, key exchange included, must be over by then.
constexpr long kSessionTimeoutSeconds = 10;
// Serve starts this clock once the key exchange is done; before that, libssh's own session timeout
// applies.
constexpr auto kLoginTime = std::chrono::seconds(30);
constexpr int kMaxFailedLogins = 5;
// Holds for one address, not for the whole destination: a name with three silent addresses can
// keep its session's thread, and so the session's other channels, waiting for 15 seconds.
constexpr int kConnectTimeoutMilliseconds = 5000;
constexpr int kIdlePollMilliseconds = 100;

bool SameText(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// A non-blocking TCP connection to the address, made within the connect time;
// -1 when it fails.
int ConnectAddress(const sockaddr* address, socklen_t length) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  if (::connect(fd, address, length) != 0) {
    pollfd entry{fd, POLLOUT, 0};
    int error = errno;
    // poll also returns 1 for a refused connection, so SO_ERROR decides: 0 means connected,
    // ECONNREFUSED a refusal. The descriptor stays non-blocking afterwards, which the pumps count
    // on when they stop at EAGAIN.
    if (error == EINPROGRESS && ::poll(&entry, 1, kConnectTimeoutMilliseconds) == 1) {
      socklen_t size = sizeof(error);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    } else if (error == EINPROGRESS) {
      error = ETIMEDOUT;
    }
    if (error != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// A connection to the destination's first address that answers; -1 when none
// does. Names other than "localhost" are looked up only when resolveNames is
// set; the lookup blocks the session's thread, as the connect does.
int ConnectDestination(const std::string& host, int port, bool resolveNames) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST makes getaddrinfo fail on a name instead of asking a name server, so without
  // resolveNames nothing is looked up. That is also why "localhost" becomes an address on the next
  // line.
  hints.ai_flags = AI_NUMERICSERV | (resolveNames ? AI_ADDRCONFIG : AI_NUMERICHOST);
  const std::string name = host == "localhost" ? "127.0.0.1" : host;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (const addrinfo* entry = found; entry != nullptr && fd < 0; entry = entry->ai_next) {
    fd = ConnectAddress(entry->ai_addr, entry->ai_addrlen);
  }
  freeaddrinfo(found);
  return fd;
}

// The entry is removed while fd still names this connection; once closed, the number may be given
// to a new socket on another thread.
void CloseDestination(int fd) {
  forwarded_connections::Remove(fd);
  ::close(fd);
}

}  // namespace

// One forwarded connection: a channel and the socket to its destination.
struct Forward {
  ssh_channel channel = nullptr;
  int fd = -1;
  std::string toTarget;
  bool channelHasData = true;  // libssh may hold bytes, an EOF or a close
  bool targetEnded = false;    // the destination has finished sending
  bool channelEnded = false;   // the client has finished sending
  bool targetShutDown = false;
  bool failed = false;
  short watched = 0;  // the events the session's loop waits for on fd
};

// Held by unique_ptr so that its address stays put when sessions_ grows or is partitioned: the
// thread and libssh's callbacks keep pointers to it.
struct SshService::Session {
  ssh_session handle = nullptr;
  int socket = -1;  // guarded by the service's mutex; -1 once let go
  std::thread thread;
  std::atomic<bool> ended{false};

  // Owned by the session's thread.
  const RelaySshConfig* config = nullptr;
  bool authenticated = false;
  int failedLogins = 0;
  ssh_event event = nullptr;
  std::list<Forward> forwards;
  std::vector<Forward> accepted;  // accepted inside a libssh callback, set up after it
  ssh_server_callbacks_struct serverCallbacks{};
  ssh_channel_callbacks_struct channelCallbacks{};

  // Looks in accepted too, because data can arrive for a channel in the same poll that opened it,
  // before Serve has moved it to forwards.
  Forward* Find(ssh_channel channel) {
    for (Forward& forward : forwards) {
      if (forward.channel == channel) return &forward;
    }
    for (Forward& forward : accepted) {
      if (forward.channel == channel) return &forward;
    }
    return nullptr;
  }

  static int OnPassword(ssh_session handle, const char* user, const char* password, void* self) {
    auto* session = static_cast<Session*>(self);
    if (SameText(user, session->config->username) && SameText(password, session->config->password)) {
      session->authenticated = true;
      return SSH_AUTH_SUCCESS;
    }
    if (++session->failedLogins >= kMaxFailedLogins) ssh_disconnect(handle);
    return SSH_AUTH_DENIED;
  }

  // Channel opens arrive here; anything but an allowed direct-tcpip request
  // (1) gets libssh's default refusal.
  static int OnMessage(ssh_session, ssh_message message, void* self) {
    auto* session = static_cast<Session*>(self);
    if (!session->authenticated || ssh_message_type(message) != SSH_REQUEST_CHANNEL_OPEN ||
        ssh_message_subtype(message) != SSH_CHANNEL_DIRECT_TCPIP) {
      return 1;
    }
    const char* host = ssh_message_channel_request_open_destination(message);
    const int port = ssh_message_channel_request_open_destination_port(message);
    const bool anywhere = session->config->forwardAnywhere;
    if (host == nullptr || port <= 0 || port > 65535 || (!anywhere && !IsLoopbackDestination(host))) return 1;
    // Connecting comes before the accept, so the client hears of an open channel only when the
    // destination has answered, and a failed connect becomes a refusal.
    const int fd = ConnectDestination(host, port, anywhere);
    if (fd < 0) return 1;
    forwarded_connections::Add(fd, host);
    ssh_channel channel = ssh_message_channel_request_open_reply_accept(message);
    if (channel == nullptr) {
      CloseDestination(fd);
      return 0;
    }
    ssh_set_channel_callbacks(channel, &session->channelCallbacks);
    Forward forward;
    forward.channel = channel;
    forward.fd = fd;
    session->accepted.push_back(std::move(forward));
    return 0;
  }

  // The result is the number of bytes consumed. Error-stream data is reported as consumed and so
  // dropped; for the rest, 0 leaves the bytes in libssh's buffer for PumpToTarget, which lets the
  // client's window close while the destination is slow.
  static int OnData(ssh_session, ssh_channel channel, void*, uint32_t length, int isStderr, void* self) {
    if (isStderr) return static_cast<int>(length);
    if (Forward* forward = static_cast<Session*>(self)->Find(channel)) forward->channelHasData = true;
    return 0;
  }

  static void OnEofOrClose(ssh_session, ssh_channel channel, void* self) {
    if (Forward* forward = static_cast<Session*>(self)->Find(channel)) forward->channelHasData = true;
  }

  // The descriptor is registered just to wake ssh_event_dopoll; Serve tries every forward after
  // each poll, whichever socket was ready.
  static int OnSocket(socket_t, int, void*) { return 0; }
};

SshService::SshService(const std::string& listenAddress, const RelaySshConfig& config)
    : listenAddress_(listenAddress), config_(config) {}

SshService::~SshService() { Stop(); }

int SshService::Start() {
  ssh_bind bind = ssh_bind_new();
  bind_ = bind;
  const bool no = false;
  const int quiet = SSH_LOG_NOLOG;
  const int port = config_.port;
  const std::string hostKey = config_.hostKeyFile.string();
  if (bind == nullptr || ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_LOG_VERBOSITY, &quiet) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDADDR, listenAddress_.c_str()) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDPORT, &port) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY, hostKey.c_str()) != SSH_OK) {
    throw std::runtime_error("cannot use the SSH host key " + hostKey);
  }
  if (ssh_bind_listen(bind) != SSH_OK) {
    throw std::runtime_error("cannot listen for SSH on " + listenAddress_ + ":" + std::to_string(port) +
                             ": " + ListenFailureReason(listenAddress_, port));
  }
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  getsockname(ssh_bind_get_fd(bind), reinterpret_cast<sockaddr*>(&address), &length);
  const int bound = address.ss_family == AF_INET6
                        ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  acceptor_ = std::thread([this] { Accept(); });
  return bound;
}

void SshService::Stop() {
  if (stopping_.exchange(true)) return;
  if (stopPipe_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe_[1], &byte, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::unique_ptr<Session>> sessions;
  {
    // Sessions still in their key exchange block in libssh: cut their sockets.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& session : sessions_) {
      if (session->socket >= 0) ::shutdown(session->socket, SHUT_RDWR);
    }
    // Taken out so that the joins below run without the mutex: a session needs it at the end of
    // Serve to let its socket go, and would wait forever for a Stop that held it.
    sessions.swap(sessions_);
  }
  for (const auto& session : sessions) {
    if (session->thread.joinable()) session->thread.join();
  }
  if (bind_ != nullptr) ssh_bind_free(static_cast<ssh_bind>(bind_));
  bind_ = nullptr;
  for (int& fd : stopPipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool SshService::IsLoopbackDestination(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

void SshService::Accept() {
  const int listener = ssh_bind_get_fd(static_cast<ssh_bind>(bind_));
  while (!stopping_) {
    pollfd entries[2] = {{listener, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // The timeout lets ReapEnded run about once a second even when no client comes.
    if (::poll(entries, 2, 1000) < 0 && errno != EINTR) break;
    ReapEnded();
    if (stopping_ || (entries[1].revents & POLLIN)) break;
    if (!(entries[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Adopt(fd);
  }
}

bool SshService::Adopt(int fd) {
  ssh_session handle = ssh_new();
  // Under the lock: the acceptor and the fronts share the listener's keys, and
  // Stop must either see the session or be seen by it.
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle == nullptr || stopping_ ||
      ssh_bind_accept_fd(static_cast<ssh_bind>(bind_), handle, fd) != SSH_OK) {
    // A failed accept may or may not have handed fd to the session already.
    const bool sessionOwnsFd = handle != nullptr && ssh_get_fd(handle) == fd;
    // ssh_free closes a socket the session has taken over; closing fd again could hit another
    // thread's new descriptor.
    if (handle != nullptr) ssh_free(handle);
    if (!sessionOwnsFd) ::close(fd);
    return false;
  }
  auto session = std::make_unique<Session>();
  session->handle = handle;
  session->socket = fd;
  session->config = &config_;
  Session& started = *session;
  sessions_.push_back(std::move(session));
  // Started with the mutex still held, so that ReapEnded and Stop cannot find the session before
  // its thread member is set, however soon Serve returns.
  started.thread = std::thread([this, &started] { Serve(started); });
  return true;
}

void SshService::ReapEnded() {
  std::vector<std::unique_ptr<Session>> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A running, B ended, C running becomes A, C, then B, which is moved out. The join outside the
    // lock is short, as ended is the last thing Serve sets.
    const auto done = std::stable_partition(sessions_.begin(), sessions_.end(),
                                            [](const auto& session) { return !session->ended; });
    std::move(done, sessions_.end(), std::back_inserter(ended));
    sessions_.erase(done, sessions_.end());
  }
  for (const auto& session : ended) session->thread.join();
}

namespace {

// Channel to destination: what the client sent, as far as the socket takes it.
void PumpToTarget(Forward& forward) {
  char buffer[kChunk];
  while (forward.channelHasData && forward.toTarget.size() < kMaxPendingToTarget) {
    const int got = ssh_channel_read_nonblocking(forward.channel, buffer, sizeof(buffer), 0);
    if (got == SSH_ERROR) {
      forward.failed = true;
      return;
    }
    if (got <= 0) {
      forward.channelHasData = false;
      break;
    }
    forward.toTarget.append(buffer, static_cast<size_t>(got));
  }
  if (ssh_channel_is_eof(forward.channel)) forward.channelEnded = true;
  while (!forward.toTarget.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process. A partial send keeps the rest: 100,000 queued with 60,000 taken
    // leaves 40,000, and WantedEvents then asks for POLLOUT.
    const ssize_t sent = ::send(forward.fd, forward.toTarget.data(), forward.toTarget.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EINTR) forward.failed = true;
      break;
    }
    forward.toTarget.erase(0, static_cast<size_t>(sent));
  }
  // Passes on the client's end as a half-close once the last queued byte is sent; the destination
  // can still answer.
  if (forward.channelEnded && forward.toTarget.empty() && !forward.targetShutDown) {
    ::shutdown(forward.fd, SHUT_WR);
    forward.targetShutDown = true;
  }
}

// Destination to channel: as much as the client's window allows.
void PumpFromTarget(Forward& forward) {
  char buffer[kChunk];
  while (!forward.targetEnded) {
    const uint32_t window = ssh_channel_window_size(forward.channel);
    if (window == 0) return;
    // With a window of 10,000, at most 10,000 bytes are taken from the socket and the rest waits
    // there. The window is asked again on each turn, as each write uses it up.
    const ssize_t got = ::recv(forward.fd, buffer, std::min<size_t>(sizeof(buffer), window), 0);
    if (got == 0) {
      forward.targetEnded = true;
      ssh_channel_send_eof(forward.channel);
      return;
    }
    if (got < 0) {
      if (errno != EAGAIN && errno != EINTR) forward.failed = true;
      return;
    }
    // These bytes are gone from the socket and kept nowhere else, so a short write would leave a
    // gap in the stream; the forward is ended instead.
    if (ssh_channel_write(forward.channel, buffer, static_cast<uint32_t>(got)) != got) {
      forward.failed = true;
      return;
    }
  }
}

bool Finished(Forward& forward) {
  return forward.failed || ssh_channel_is_closed(forward.channel) ||
         (forward.targetEnded && forward.channelEnded && forward.toTarget.empty());
}

// The events the loop must wait for on the destination socket; none while the
// client's window is shut, or the loop would spin on a readable socket.
short WantedEvents(Forward& forward) {
  short events = 0;
  if (!forward.targetEnded && ssh_channel_window_size(forward.channel) > 0) events |= POLLIN;
  if (!forward.toTarget.empty()) events |= POLLOUT;
  return events;
}

}  // namespace

void SshService::Serve(Session& session) {
  ssh_session handle = session.handle;
  const long timeout = kSessionTimeoutSeconds;
  // Bounds the blocking key exchange, so it must be set before it. The callbacks below are also in
  // place by then, so that no login or channel request is handled without them.
  ssh_options_set(handle, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_callbacks_init(&session.serverCallbacks);
  session.serverCallbacks.userdata = &session;
  session.serverCallbacks.auth_password_function = &Session::OnPassword;
  ssh_set_server_callbacks(handle, &session.serverCallbacks);
  ssh_callbacks_init(&session.channelCallbacks);
  session.channelCallbacks.userdata = &session;
  session.channelCallbacks.channel_data_function = &Session::OnData;
  session.channelCallbacks.channel_eof_function = &Session::OnEofOrClose;
  session.channelCallbacks.channel_close_function = &Session::OnEofOrClose;
  ssh_set_message_callback(handle, &Session::OnMessage, &session);
  ssh_set_auth_methods(handle, SSH_AUTH_METHOD_PASSWORD);

  if (!stopping_ && ssh_handle_key_exchange(handle) == SSH_OK) {
    ssh_set_blocking(handle, 0);
    session.event = ssh_event_new();
    if (session.event != nullptr && ssh_event_add_session(session.event, handle) == SSH_OK) {
      bool busy = false;
      const auto loginDeadline = std::chrono::steady_clock::now() + kLoginTime;
      while (!stopping_ && ssh_is_connected(handle)) {
        if (!session.authenticated && std::chrono::steady_clock::now() > loginDeadline) break;
        // A busy pass polls without waiting: bytes already in libssh's buffer make no socket
        // readable, so they would otherwise sit for up to 100 ms.
        if (ssh_event_dopoll(session.event, busy ? 0 : kIdlePollMilliseconds) == SSH_ERROR &&
            !ssh_is_connected(handle)) {
          break;
        }
        for (Forward& forward : session.accepted) session.forwards.push_back(std::move(forward));
        session.accepted.clear();
        busy = false;
        for (auto it = session.forwards.begin(); it != session.forwards.end();) {
          Forward& forward = *it;
          PumpToTarget(forward);
          PumpFromTarget(forward);
          if (Finished(forward)) {
            // Out of the event before the close, or the event would go on polling a number that
            // may soon belong to another connection.
            if (forward.watched != 0) ssh_event_remove_fd(session.event, forward.fd);
            CloseDestination(forward.fd);
            ssh_channel_close(forward.channel);
            ssh_channel_free(forward.channel);
            it = session.forwards.erase(it);
            continue;
          }
          const short wanted = WantedEvents(forward);
          if (wanted != forward.watched) {
            if (forward.watched != 0) ssh_event_remove_fd(session.event, forward.fd);
            if (wanted != 0) ssh_event_add_fd(session.event, forward.fd, wanted, &Session::OnSocket, nullptr);
            forward.watched = wanted;
          }
          // True when reading stopped at the limit and sending then made room: 256 KiB read and
          // sent in one pass leaves channelHasData set with an empty queue.
          busy = busy || (forward.channelHasData && forward.toTarget.size() < kMaxPendingToTarget);
          ++it;
        }
      }
    }
  }
  // Reached on every way out of the loop, and after a failed key exchange, when the lists are
  // empty. The channels themselves are released by ssh_free with the session.
  for (Forward& forward : session.forwards) {
    if (forward.watched != 0) ssh_event_remove_fd(session.event, forward.fd);
    CloseDestination(forward.fd);
  }
  for (Forward& forward : session.accepted) CloseDestination(forward.fd);
  if (session.event != nullptr) {
    ssh_event_remove_session(session.event, handle);
    ssh_event_free(session.event);
  }
  {
    // The socket is let go under the lock, so Stop never shuts down a number
    // that has been reused.
    std::lock_guard<std::mutex> lock(mutex_);
    session.socket = -1;
    ssh_disconnect(handle);
  }
  ssh_free(handle);
  session.ended = true;
}
