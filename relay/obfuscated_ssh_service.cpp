/*
 * Accepts TCP connections and decides on each one from its first bytes whether to hand it to the
 * SSH service or hold it silently until a random deadline and close it. Start opens the listener
 * and the stop pipe, then launches the accept thread, which gives every connection a thread
 * running Serve. Stop writes one byte to the pipe that no code here reads back, so the pipe stays
 * readable and wakes each wait that watches it. mutex_ guards the connection list and the
 * remembered seeds, and threads are joined without holding it.
 */
#include "relay/obfuscated_ssh_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "helpers/tunnel-core/obfuscation_layer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bounds the memory for seeds: FirstSighting drops the oldest once more than this many are held,
// and a dropped seed counts as new again.
constexpr size_t kRememberedSeeds = 100000;

// Rounds up, so 0.3 ms left gives 1 and poll sleeps instead of spinning on a zero timeout. Zero
// therefore means the deadline has passed.
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<int64_t>(0, left));
}

// Waits for the events on fd until the deadline or a stop; true when ready.
bool WaitFor(int fd, short events, int stopFd, Clock::time_point deadline) {
  for (;;) {
    const int timeout = MillisecondsUntil(deadline);
    if (timeout == 0) return false;
    pollfd entries[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    const int ready = ::poll(entries, 2, timeout);
    // An interrupted poll leaves both revents at the zero they were set to, so the loop goes round
    // with the time that remains.
    if (ready < 0 && errno != EINTR) return false;
    // Tested before fd, so a stop wins when both are ready.
    if (entries[1].revents != 0) return false;
    // POLLHUP and POLLERR count as ready too; the caller's next read or write then meets the
    // failure.
    if (entries[0].revents != 0) return true;
  }
}

// The handshake's waits: until the deadline, or a stop.
obfuscation::SocketWait Until(int stopFd, Clock::time_point deadline) {
  return [stopFd, deadline](int fd, short events) { return WaitFor(fd, events, stopFd, deadline); };
}

// What a silent port does: reads and drops whatever comes until the deadline
// (or a stop), then the caller closes. A peer that closes first changes nothing.
void Linger(int fd, int stopFd, Clock::time_point deadline) {
  char sink[4096];
  bool peerEnded = false;
  for (;;) {
    const int timeout = MillisecondsUntil(deadline);
    if (timeout == 0) return;
    // poll skips a negative descriptor. Without this a peer that has closed would stay readable
    // and the loop would spin until the deadline.
    pollfd entries[2] = {{peerEnded ? -1 : fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(entries, 2, timeout) < 0 && errno != EINTR) return;
    if (entries[1].revents != 0) return;
    if (entries[0].revents == 0) continue;
    const ssize_t got = ::recv(fd, sink, sizeof(sink), 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) peerEnded = true;
  }
}

sockaddr_storage Address(const std::string& host, int port, socklen_t& length) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    throw std::runtime_error("not a numeric address: " + host);
  }
  sockaddr_storage address{};
  std::copy_n(reinterpret_cast<const char*>(found->ai_addr), found->ai_addrlen,
              reinterpret_cast<char*>(&address));
  length = found->ai_addrlen;
  freeaddrinfo(found);
  return address;
}

}  // namespace

// The thread holds a reference to its Connection, so the object must stay at one address until the
// thread is joined; the list keeps unique_ptrs so that growing or partitioning it moves only
// pointers.
struct ObfuscatedSshService::Connection {
  std::thread thread;
  std::atomic<bool> ended{false};
};

ObfuscatedSshService::ObfuscatedSshService(const std::string& listenAddress, SshService& ssh,
                                           const RelayObfuscatedSshConfig& config)
    : listenAddress_(listenAddress), ssh_(ssh), config_(config) {}

ObfuscatedSshService::~ObfuscatedSshService() { Stop(); }

int ObfuscatedSshService::Start() {
  socklen_t length = 0;
  const sockaddr_storage address = Address(listenAddress_, config_.port, length);
  listener_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // SO_REUSEADDR lets a restarted relay bind its port while old connections linger in TIME_WAIT.
  // If a step fails, listener_ keeps its descriptor and Stop closes it.
  if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("cannot listen for obfuscated SSH on " + listenAddress_ + ":" +
                             std::to_string(config_.port) + ": " + std::strerror(errno));
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof(bound);
  // With port 0 the system picks the port at bind, so the real number has to be asked for.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  const int port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                               : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // Must come before the thread starts, since Accept and Serve read stopPipe_[0] without a lock.
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  acceptor_ = std::thread([this] { Accept(); });
  return port;
}

void ObfuscatedSshService::Stop() {
  // Only the first call does the work, so the destructor after an explicit Stop returns at once.
  if (stopping_.exchange(true)) return;
  if (stopPipe_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe_[1], &byte, 1);
  }
  // Once the accept thread is gone nobody else changes connections_, so the loop below needs no
  // lock. Holding mutex_ there would deadlock with a connection thread waiting for it in
  // FirstSighting.
  if (acceptor_.joinable()) acceptor_.join();
  // Every wait of a connection watches the stop pipe.
  for (const auto& connection : connections_) {
    if (connection->thread.joinable()) connection->thread.join();
  }
  connections_.clear();
  // Closed only after every thread has been joined, because they poll these descriptors and a
  // closed number can be reused.
  for (int* fd : {&listener_, &stopPipe_[0], &stopPipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void ObfuscatedSshService::Accept() {
  while (!stopping_) {
    pollfd entries[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // The one-second limit lets ReapEnded run even when no client connects.
    if (::poll(entries, 2, 1000) < 0 && errno != EINTR) break;
    ReapEnded();
    if (stopping_ || entries[1].revents != 0) break;
    if (!(entries[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    auto connection = std::make_unique<Connection>();
    Connection& started = *connection;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(std::move(connection));
    started.thread = std::thread([this, fd, &started] {
      Serve(fd);
      started.ended = true;
    });
  }
}

void ObfuscatedSshService::ReapEnded() {
  std::vector<std::unique_ptr<Connection>> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Running connections move to the front and ended ones to the tail, which is taken out under
    // the lock and joined after it is released.
    const auto done = std::stable_partition(connections_.begin(), connections_.end(),
                                            [](const auto& connection) { return !connection->ended; });
    std::move(done, connections_.end(), std::back_inserter(ended));
    connections_.erase(done, connections_.end());
  }
  for (const auto& connection : ended) connection->thread.join();
}

// True only for a seed not held. The set answers the lookup and the deque keeps arrival order for
// eviction; a repeat does not renew a seed's place.
bool ObfuscatedSshService::FirstSighting(const std::string& seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!seeds_.insert(seed).second) return false;
  seedOrder_.push_back(seed);
  if (seedOrder_.size() > kRememberedSeeds) {
    seeds_.erase(seedOrder_.front());
    seedOrder_.pop_front();
  }
  return true;
}

void ObfuscatedSshService::Serve(int fd) {
  const int stopFd = stopPipe_[0];
  // The same delay holds whatever the stranger sends, or whether it sends at
  // all, so that the time to the close tells nothing either.
  const auto spread =
      static_cast<uint32_t>(config_.probeCloseMostMilliseconds - config_.probeCloseLeastMilliseconds);
  // Fixed before the first read, and shared by the header, the padding and Linger. With the
  // defaults of 5000 and 30000, spread is 25000 and is added to a base of 5 seconds.
  const Clock::time_point closeAt = Clock::now() +
                                    std::chrono::milliseconds(config_.probeCloseLeastMilliseconds) +
                                    std::chrono::milliseconds(obfuscation::RandomUpTo(spread));
  obfuscation::ServerHandshake handshake(config_.keyword);
  std::optional<size_t> padding;
  std::optional<std::string> header =
      obfuscation::ReceiveExactly(fd, obfuscation::kClientHeaderBytes, Until(stopFd, closeAt));
  if (header) padding = handshake.ReadClientHeader(*header);
  std::optional<std::string> skipped;
  // The seed is recorded only once the header has been accepted, so rejected headers do not push
  // real seeds out of the memory.
  if (padding && FirstSighting(handshake.Seed()))
    skipped = obfuscation::ReceiveExactly(fd, *padding, Until(stopFd, closeAt));
  // A short header, a refused one, a repeated seed and missing padding all end here with skipped
  // empty, and so behave alike.
  if (!skipped) {
    Linger(fd, stopFd, closeAt);
    ::close(fd);
    return;
  }
  handshake.ReadClientPadding(std::move(*skipped));
  int pair[2] = {-1, -1};
  // The first bytes sent to the client. They get a fresh 30 seconds, as closeAt may be nearly
  // reached by now.
  if (!obfuscation::SendWhole(fd, handshake.FirstFlight(),
                              Until(stopFd, Clock::now() + std::chrono::seconds(30))) ||
      !obfuscation::MakePumpPair(pair)) {
    ::close(fd);
    return;
  }
  // Adopt owns its end whatever it answers.
  if (!ssh_.Adopt(pair[0])) {
    for (int end : {pair[1], fd}) ::close(end);
    return;
  }
  obfuscation::Pump(pair[1], fd, handshake.TakeCiphers(), stopFd);
}
