/*
 * Makes SSH sessions on a thread of its own, one for each request it takes up, and hands each to a
 * callback. A making races candidates: every attempt opens a stream, runs the SSH handshake,
 * checks the host key against the pin and logs in, and the winner's session goes to the made
 * callback. Rounds without a winner are repeated with growing pauses until one wins, the establish
 * time-out passes or Stop is called. The mutex guards what callers and the thread exchange, while
 * blocking steps watch an eventfd and the race's cancel descriptor, so that a stop or a lost race
 * ends them early.
 */
#include "helpers/tunnel-core/session_maker.h"

#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "common/tunnel_core_protocol.h"
#include "helpers/proxy-engine/http_head.h"
#include "helpers/tunnel-core/candidate_race.h"
#include "helpers/tunnel-core/host_key_pin.h"
#include "helpers/tunnel-core/notice_writer.h"
#include "helpers/tunnel-core/printable_text.h"
#include "helpers/tunnel-core/protocol_choice.h"
#include "helpers/tunnel-core/server_choice.h"
#include "helpers/tunnel-core/stream_opener.h"
#include "encoding/encoding.h"

namespace tunnelcore {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kUserTimeoutMilliseconds = 30000;
// Bounds a server that keeps sending prompts without ever accepting or refusing the login.
constexpr int kMaxKeyboardInteractiveRounds = 8;

// Only where the CPU has AES instructions does AES-GCM beat ChaCha20-Poly1305;
// elsewhere it is far slower.
bool CpuHasAesInstructions() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    // x86 kernels name this line "flags", ARM ones "Features". The first such line decides, so the
    // other processors' lines are not read.
    if (line.rfind("flags", 0) != 0 && line.rfind("Features", 0) != 0) continue;
    // Blanks on both sides let the search match "aes" as a whole word, also as the last one on the
    // line, and not inside a longer flag such as "vaes".
    const std::string words = std::string(" ").append(line.substr(line.find(':') + 1)).append(" ");
    return words.find(" aes ") != std::string::npos;
  }
  return false;
}

const char* PreferredCiphers() {
  // Worked out once, on the first call. The initialisation of a local static is thread-safe, which
  // matters because attempts racing on several threads come here together.
  static const bool aes = CpuHasAesInstructions();
  return aes ? "aes128-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,"
               "aes128-ctr,aes256-ctr"
             : "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes128-ctr,aes256-ctr";
}

// A descriptor owned by one scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  // The source is left with -1, so only one of the two closes the descriptor. ConnectTcp relies on
  // this when it returns its local one.
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&&) = delete;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  // Gives up ownership: the destructor then closes nothing and the caller must.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Why one server could not be used.
struct ServerFailure {
  std::string reason;
};

void TuneSocket(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  // An idle connection to a dead peer is noticed after about 15 + 3 * 5 = 30 seconds, the same
  // span as the user time-out below.
  const int idle = 15, interval = 5, count = 3;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
  // A peer that stops acknowledging (the keep-alives make sure there is data
  // to acknowledge) ends the connection instead of leaving it hanging.
  const unsigned userTimeout = kUserTimeoutMilliseconds;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout));
}

bool Configure(ssh_session s, const ServerEntry& server, const HostKeyPin& pin) {
  const bool no = false;
  const int quiet = SSH_LOG_NOLOG;
  const unsigned port = static_cast<unsigned>(server.sshPort);
  const std::string hostKeys = HostKeyAlgorithmsFor(pin);
  // Turning off the configuration files keeps the user's or system's SSH settings from changing
  // what is set here. The host key algorithms follow from the pin, because a server with several
  // keys could otherwise present one that the pin cannot match. Any option that fails makes the
  // whole set-up fail.
  return ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &quiet) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_HOST, server.ipAddress.c_str()) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_PORT, &port) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_USER, server.sshUsername.c_str()) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, PreferredCiphers()) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, PreferredCiphers()) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, hostKeys.c_str()) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_COMPRESSION, "no") == SSH_OK;
}

// Compares the key the server presented in the handshake with the pin, as raw key blobs. Each
// failure on the way, an empty blob included, counts as a mismatch, so the login is reached only
// after a real match. Needs a finished key exchange.
bool HostKeyMatches(ssh_session s, const HostKeyPin& pin) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return false;
  char* base64 = nullptr;
  const int exported = ssh_pki_export_pubkey_base64(key, &base64);
  ssh_key_free(key);
  if (exported != SSH_OK || base64 == nullptr) return false;
  const std::string blob = Base64Decode(base64);
  ssh_string_free_char(base64);
  return !blob.empty() && blob == pin.blob;
}

}  // namespace

struct SessionMaker::Impl {
  // Members are initialised in the order they are declared, so `settings` is bound before
  // `lastServer` and `servers` read from it. It stays a reference, and the notice writer too: both
  // must outlive the maker. The server list is copied, because the thread reorders and extends it.
  Impl(const SshTunnelSettings& makerSettings, NoticeWriter& noticeWriter, Made madeCallback,
       GaveUp gaveUpCallback)
      : settings(makerSettings),
        notices(noticeWriter),
        made(std::move(madeCallback)),
        gaveUp(std::move(gaveUpCallback)),
        wakeup(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        lastServer(settings.dataStoreDirectory),
        servers(settings.servers) {}

  // Nothing reads the eventfd back, so after one write it stays readable and wakes every later
  // poll as well. That suits a stop, which is final; it could not serve as a repeatable signal.
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeup.Get(), &one, sizeof(one));
  }

  // The thread's loop. The lock is held while flags and added servers are taken, and released
  // during MakeOne, so that RequestSession, AddServers and Stop do not block for the length of a
  // making.
  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopRequested) {
      wanted.wait(lock, [this] { return stopRequested || requested; });
      if (stopRequested) break;
      // Cleared before the making: a request that arrives meanwhile sets it again and leads to
      // another session. Several requests arriving during one making count as one.
      requested = false;
      TakeAddedServers();
      lock.unlock();
      MakeOne();
      lock.lock();
    }
    // Set under the lock because Join waits for it with the same mutex and condition variable.
    finished = true;
    lock.unlock();
    wanted.notify_all();
  }

  // Under the lock.
  void TakeAddedServers() {
    for (ServerEntry& entry : added) {
      // Compares with `servers` as it grows, so two added entries with the same address leave only
      // the first. A known server keeps its old entry; the new one does not replace it.
      const bool known = std::any_of(servers.begin(), servers.end(), [&](const ServerEntry& server) {
        return server.ipAddress == entry.ipAddress;
      });
      if (!known) servers.push_back(std::move(entry));
    }
    added.clear();
  }

  // Races every server's protocols (see candidate_race.h) until a session is
  // up, a stop, or the establish time-out.
  void MakeOne() {
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> giveUpAt;
    if (settings.establishTimeout.count() > 0) giveUpAt = start + settings.establishTimeout;
    auto pause = std::chrono::seconds(1);
    for (;;) {
      if (stopRequested) return;
      const std::vector<TunnelCandidate> candidates = CandidatesToTry(servers);
      // Each attempt fills its own slot; the losers' sessions go with the vector.
      std::vector<SessionHolder> sessions;
      // All slots exist before the race starts. Attempts write to thers by reference from other
      // threads, and growing the vector then would move the slots away beneath them.
      for (size_t i = 0; i < candidates.size(); ++i) sessions.emplace_back(nullptr, &ssh_free);
      std::optional<size_t> winner;
      {
        CandidateRace race(candidates.size(), RaceSettings{});
        // Set before Run starts the attempts, whose waits read it without a lock.
        raceCancel = race.CancelFd();
        winner = race.Run([&](size_t i) { return Attempt(candidates[i], giveUpAt, sessions[i]); },
                          wakeup.Get(), giveUpAt);
        raceCancel = -1;
      }
      // Tested before the winner: a session that came up while the maker was being stopped is
      // freed with the vector and never reaches the callback.
      if (stopRequested) return;
      if (winner) return Won(candidates[*winner], std::move(sessions[*winner]));
      if (giveUpAt && Clock::now() >= *giveUpAt) return GiveUp();
      // The pauses grow 1, 2, 4, 5, 5 seconds and so on. The wait is cut at the establish
      // time-out, so a pause does not delay giving up; the next round then runs with a deadline
      // already passed, or with a little time left.
      const Clock::time_point resumeAt = Clock::now() + pause;
      if (Wait(-1, 0, giveUpAt ? std::min(*giveUpAt, resumeAt) : resumeAt) == WaitResult::Stopped) return;
      pause = std::min(pause * 2, std::chrono::seconds(5));
    }
  }

  // One candidate of a race, on its own thread; true when `session` is up.
  bool Attempt(const TunnelCandidate& candidate, std::optional<Clock::time_point> giveUpAt,
               SessionHolder& session) {
    const ServerEntry& server = candidate.server;
    const std::string port = std::to_string(ProtocolPort(candidate.protocol, server));
    const std::string protocol = ProtocolName(candidate.protocol);
    notices.Info("connecting to server " + server.ipAddress + ":" + port + " over " + protocol);
    std::optional<Clock::time_point> deadline = giveUpAt;
    if (settings.connectTimeout.count() > 0) {
      // The earlier limit wins: with 10 seconds left to establish and a connect time-out of 20,
      // the attempt gets 10. When neither is set, the deadline stays empty and the attempt has no
      // time limit.
      deadline =
          std::min(deadline.value_or(Clock::time_point::max()), Clock::now() + settings.connectTimeout);
    }
    ServerFailure failure;
    session = ConnectToServer(candidate, deadline, failure);
    if (session) return true;
    // An attempt ended by a stop or by another's win has not failed by itself, and its reason may
    // be empty, so nothing is reported.
    if (!CalledOff())
      notices.Info("server " + server.ipAddress + " failed over " + protocol + ": " + failure.reason);
    return false;
  }

  // Runs on the maker's thread after the race. The notices and the stored address come before the
  // callback, which takes over the session. A failed store is only reported, since the tunnel
  // works without it.
  void Won(const TunnelCandidate& candidate, SessionHolder session) {
    const ServerEntry& server = candidate.server;
    const char* protocol = ProtocolName(candidate.protocol);
    notices.Info(std::string("SSH session established with ") + server.ipAddress + " over " + protocol +
                 " (" + PrintableText(ssh_get_cipher_in(session.get())) + ")");
    Json::Value data;
    data[coreprotocol::kProtocolMember] = protocol;
    notices.Notice(coreprotocol::kActiveTunnelNotice, data);
    if (!lastServer.Write(server.ipAddress)) {
      notices.Info("the last good server could not be remembered in the data store");
    }
    // The server that worked is tried first the next time.
    const auto first = std::find_if(servers.begin(), servers.end(), [&](const ServerEntry& entry) {
      return entry.ipAddress == server.ipAddress;
    });
    if (first != servers.end()) std::rotate(servers.begin(), first, first + 1);
    made(std::move(session), server);
  }

  // Whether the maker stops or the attempt's race is over.
  bool CalledOff() const {
    if (stopRequested) return true;
    // A zero time-out makes this a mere look at the cancel descriptor. It may be -1, which the
    // next line rules out before polling.
    pollfd entry{raceCancel, POLLIN, 0};
    return raceCancel >= 0 && ::poll(&entry, 1, 0) == 1;
  }

  // Ends this making only: the thread goes back to waiting and a later RequestSession starts
  // afresh.
  void GiveUp() {
    gaveUp("no tunnel could be made within " + std::to_string(settings.establishTimeout.count()) +
           " seconds");
  }

  // Waits until the descriptor is ready for the events (none: only the time).
  WaitResult Wait(int fd, short events, std::optional<Clock::time_point> deadline) {
    for (;;) {
      if (stopRequested) return WaitResult::Stopped;
      const Clock::time_point now = Clock::now();
      if (deadline && now >= *deadline) return WaitResult::TimedOut;
      auto wait = std::chrono::milliseconds(1000);
      // Rounded up: with 0.4 ms left, rounding down would give a time-out of 0 and the loop would
      // spin until the deadline.
      if (deadline) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
      // A negative descriptor is left out by poll: no race, or no socket.
      pollfd entries[3] = {{wakeup.Get(), POLLIN, 0}, {raceCancel, POLLIN, 0}, {fd, events, 0}};
      const int ready = ::poll(entries, 3, static_cast<int>(wait.count()));
      // An interrupted poll leaves the zeroed results as they were, so the loop goes round and
      // works out the remaining time again.
      if (ready < 0 && errno != EINTR) return WaitResult::Stopped;
      if (entries[1].revents != 0) return WaitResult::Stopped;
      if (fd >= 0 && entries[2].revents != 0 && !stopRequested) return WaitResult::Ready;
    }
  }

  std::optional<Descriptor> ConnectTcp(const std::string& host, uint16_t port,
                                       std::optional<Clock::time_point> deadline, std::string& error) {
    // The zeroed family asks for IPv4 and IPv6 addresses alike.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (lookup != 0) {
      error = "cannot resolve " + host + ": " + gai_strerror(lookup);
      return std::nullopt;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
    // Stands when no socket could be made for any of the addresses; a failed connection replaces
    // it.
    error = "no address for " + host;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
      Descriptor fd(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             address->ai_protocol));
      if (fd.Get() < 0) continue;
      TuneSocket(fd.Get());
      // The socket is non-blocking, so EINPROGRESS is the usual answer and the outcome is known
      // only once the socket turns writable.
      if (::connect(fd.Get(), address->ai_addr, address->ai_addrlen) != 0 && errno != EINPROGRESS) {
        error = "cannot connect to " + host + ": " + std::strerror(errno);
        continue;
      }
      const WaitResult waited = Wait(fd.Get(), POLLOUT, deadline);
      if (waited == WaitResult::Stopped) return std::nullopt;
      // The deadline covers all addresses together, so once it has passed the remaining ones are
      // not tried.
      if (waited == WaitResult::TimedOut) {
        error = "the connection to " + host + " timed out";
        return std::nullopt;
      }
      // Writable means only that the connection attempt is over; SO_ERROR tells whether it
      // succeeded. The descriptor is returned still non-blocking, as the proxy exchange and the
      // SSH steps need it.
      int socketError = 0;
      socklen_t length = sizeof(socketError);
      getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &socketError, &length);
      if (socketError == 0) return fd;
      error = "cannot connect to " + host + ": " + std::strerror(socketError);
    }
    return std::nullopt;
  }

  // Asks the upstream proxy for a tunnel to the server. The answer is read up to
  // its empty line and no further: the SSH server's banner may follow at once.
  bool ConnectThroughProxy(int fd, const std::string& host, uint16_t port,
                           std::optional<Clock::time_point> deadline, ServerFailure& failure) {
    const std::string request = ProxyConnectRequest(*settings.upstreamProxy, host, port);
    size_t sent = 0;
    while (sent < request.size()) {
      // A peer that has closed gives an error here instead of a SIGPIPE, which would end the
      // process.
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return ProxyFailed("cannot send to it", failure);
      if (Wait(fd, POLLOUT, deadline) != WaitResult::Ready) return ProxyFailed("it does not answer", failure);
    }
    // One byte over the head limit, so that a peek can show an answer that exceeds it.
    std::string peeked(proxyengine::kMaxHttpHeadBytes + 1, '\0');
    for (;;) {
      if (Wait(fd, POLLIN, deadline) != WaitResult::Ready) return ProxyFailed("it does not answer", failure);
      // Peeking leaves the bytes in the socket until the length of the head is known. If a 19-byte
      // "HTTP/1.1 200 OK" head and a 21-byte banner arrive together, 40 bytes are seen, 19 are
      // taken below and the banner stays for the SSH handshake.
      const ssize_t n = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK);
      if (n == 0) return ProxyFailed("it closed the connection", failure);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return ProxyFailed("cannot read its answer", failure);
      }
      const proxyengine::HttpHeadResult answer =
          proxyengine::ParseHttpResponseHead(std::string_view(peeked.data(), static_cast<size_t>(n)));
      if (answer.status == proxyengine::ParseStatus::Invalid)
        return ProxyFailed("its answer is not HTTP", failure);
      if (answer.status == proxyengine::ParseStatus::NeedMore) {
        if (!WaitForMore(fd, static_cast<size_t>(n), deadline))
          return ProxyFailed("it does not answer", failure);
        continue;
      }
      std::string head(answer.consumed, '\0');
      if (::recv(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
        return ProxyFailed("cannot read its answer", failure);
      }
      if (answer.head.second != "200") {
        return ProxyFailed("it refused the tunnel: " + answer.head.second + " " + answer.head.third, failure);
      }
      return true;
    }
  }

  // Waits until more than `have` bytes are waiting on the socket: a peek that
  // sees only part of a head must not spin.
  bool WaitForMore(int fd, size_t have, std::optional<Clock::time_point> deadline) {
    for (;;) {
      int waiting = 0;
      if (ioctl(fd, FIONREAD, &waiting) == 0 && static_cast<size_t>(waiting) > have) return true;
      // Poll would report the bytes already peeked at and return at once, so the count is asked
      // for again every 5 ms. Running out of these 5 ms is the normal case; only Stopped or the
      // attempt's own deadline ends the wait.
      const auto retryAt = Clock::now() + std::chrono::milliseconds(5);
      if (Wait(-1, 0, deadline ? std::min(*deadline, retryAt) : retryAt) == WaitResult::Stopped) return false;
      if (deadline && Clock::now() >= *deadline) return false;
    }
  }

  // Reports the proxy's failure as a notice and as the attempt's reason. It returns false so that
  // callers can fail in one statement. Needs `upstreamProxy` to be set.
  bool ProxyFailed(const std::string& what, ServerFailure& failure) {
    const std::string message = "upstream proxy " + settings.upstreamProxy->host + ":" +
                                std::to_string(settings.upstreamProxy->port) + ": " + PrintableText(what);
    Json::Value data;
    data[coreprotocol::kMessageMember] = message;
    notices.Notice(coreprotocol::kUpstreamProxyErrorNotice, data);
    failure.reason = message;
    return false;
  }

  // The maker's network for the stream openers: its TCP connect and upstream
  // proxy, and its waits, bound by the attempt's deadline.
  class Dialer final : public StreamDialer {
   public:
    // Keeps references to the maker and to the attempt's failure, so it must not outlive the
    // ConnectToServer call that makes it.
    Dialer(Impl& impl, std::optional<Clock::time_point> deadline, ServerFailure& failure)
        : impl_(impl), deadline_(deadline), failure_(failure) {}
    int Dial(const std::string& host, uint16_t port, std::string& error) override {
      return impl_.Dial(host, port, deadline_, failure_, error);
    }
    WaitResult Wait(int fd, short events) override { return impl_.Wait(fd, events, deadline_); }
    std::optional<UpstreamProxy> Proxy() const override { return impl_.settings.upstreamProxy; }

   private:
    Impl& impl_;
    std::optional<Clock::time_point> deadline_;
    ServerFailure& failure_;
  };

  // Returns a connected descriptor that the caller must close, or -1 with `error` set, except that
  // a stop may leave it without a fitting text. With a proxy, the TCP connection goes to the
  // proxy, which is then asked for the real host and port; hosts on the bypass list are dialled
  // directly.
  int Dial(const std::string& host, uint16_t port, std::optional<Clock::time_point> deadline,
           ServerFailure& failure, std::string& error) {
    const bool viaProxy =
        settings.upstreamProxy.has_value() && !settings.upstreamProxy->bypass.Bypasses(host);
    std::optional<Descriptor> fd =
        viaProxy ? ConnectTcp(settings.upstreamProxy->host, settings.upstreamProxy->port, deadline, error)
                 : ConnectTcp(host, port, deadline, error);
    if (!fd) {
      if (viaProxy && !stopRequested) {
        ProxyFailed(error, failure);
        // ConnectToServer sets the failure's reason from `error`, so the proxy's message has to be
        // in both or it would be lost.
        error = failure.reason;
      }
      return -1;
    }
    if (viaProxy && !ConnectThroughProxy(fd->Get(), host, port, deadline, failure)) {
      error = failure.reason;
      return -1;
    }
    return fd->Release();
  }

  SessionHolder ConnectToServer(const TunnelCandidate& candidate, std::optional<Clock::time_point> deadline,
                                ServerFailure& failure) {
    SessionHolder none(nullptr, &ssh_free);
    const ServerEntry& server = candidate.server;
    // Decoded before any network use: without a pin the server could not be verified.
    const std::optional<HostKeyPin> pin = DecodeHostKeyPin(server.sshHostKey);
    if (!pin) {
      failure.reason = "its pinned host key is not usable";
      return none;
    }
    Dialer dialer(*this, deadline, failure);
    std::string error;
    Descriptor fd(OpenStream(candidate.protocol, server, dialer, error));
    if (fd.Get() < 0) {
      failure.reason = error;
      return none;
    }

    // The socket still belongs to the Descriptor while the session is set up, so an early return
    // here closes it.
    SessionHolder session(ssh_new(), &ssh_free);
    if (!session || !Configure(session.get(), server, *pin)) {
      failure.reason = "cannot set up an SSH session";
      return none;
    }
    socket_t socket = fd.Release();
    // From here libssh owns the socket and closes it with the session.
    ssh_options_set(session.get(), SSH_OPTIONS_FD, &socket);
    // Makes each libssh step return SSH_AGAIN instead of blocking, which lets Drive wait in a way
    // that a stop, the race or the deadline can end.
    ssh_set_blocking(session.get(), 0);
    if (!Drive(
            session.get(), deadline, failure, [](ssh_session s) { return ssh_connect(s); }, SSH_OK, SSH_AGAIN,
            "the SSH handshake")) {
      return none;
    }
    // Must stay before Login, which sends the password: a server with another key would otherwise
    // receive it.
    if (!HostKeyMatches(session.get(), *pin)) {
      failure.reason = "its SSH host key does not match the pinned key; refused";
      return none;
    }
    if (!Login(session.get(), server, deadline, failure)) return none;
    return session;
  }

  // Repeats a non-blocking libssh step until it is done, waiting on the socket.
  template <typename Step>
  bool Drive(ssh_session s, std::optional<Clock::time_point> deadline, ServerFailure& failure, Step step,
             int done, int again, const char* what) {
    // The step is called again with the same arguments until it gives `done`; any code other than
    // `again` is a failure. A stop returns false and leaves the reason as it was.
    for (;;) {
      const int rc = step(s);
      if (rc == done) return true;
      if (rc != again) {
        failure.reason = std::string(what) + " failed: " + PrintableText(ssh_get_error(s));
        return false;
      }
      // Writability is asked for only while libssh has data to send. A socket is nearly always
      // writable, so asking for it every time would make the loop spin.
      const short events =
          static_cast<short>(POLLIN | ((ssh_get_poll_flags(s) & SSH_WRITE_PENDING) ? POLLOUT : 0));
      const WaitResult waited = Wait(ssh_get_fd(s), events, deadline);
      if (waited == WaitResult::Stopped) return false;
      if (waited == WaitResult::TimedOut) {
        failure.reason = std::string(what) + " timed out";
        return false;
      }
    }
  }

  // Password first; servers that offer only keyboard-interactive get the
  // password as the answer to each of its prompts.
  bool Login(ssh_session s, const ServerEntry& server, std::optional<Clock::time_point> deadline,
             ServerFailure& failure) {
    const std::string& password = server.sshPassword;
    // Drive answers only yes or no, so the step also stores its last code here, to tell a refused
    // password from a broken connection.
    int result = SSH_AUTH_ERROR;
    if (Drive(
            s, deadline, failure,
            [&](ssh_session x) { return result = ssh_userauth_password(x, nullptr, password.c_str()); },
            SSH_AUTH_SUCCESS, SSH_AUTH_AGAIN, "the password login")) {
      return true;
    }
    // Only a refusal or a partial success leads on to the next method. For other codes, Drive has
    // already set the reason where there is one.
    if (result != SSH_AUTH_DENIED && result != SSH_AUTH_PARTIAL) return false;
    if (!(ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_INTERACTIVE)) {
      failure.reason = "the server refused the login";
      return false;
    }
    return KeyboardInteractiveLogin(s, password, deadline, failure);
  }

  bool KeyboardInteractiveLogin(ssh_session s, const std::string& password,
                                std::optional<Clock::time_point> deadline, ServerFailure& failure) {
    // Each round sends the answers set in the round before and fetches what the server says next.
    // With one prompt, round 0 gets the prompt and sets the password, and round 1 sends it. A
    // request without prompts is valid too: no answer is set and the next round goes on.
    for (int round = 0; round < kMaxKeyboardInteractiveRounds; ++round) {
      int result = SSH_AUTH_ERROR;
      const bool answered = Drive(
          s, deadline, failure,
          [&](ssh_session x) {
            result = ssh_userauth_kbdint(x, nullptr, nullptr);
            // SSH_AUTH_INFO means that prompts have arrived. It is passed to Drive as done so that
            // the loop can answer them; `result` keeps the real code, which tells prompts from a
            // finished login.
            return result == SSH_AUTH_INFO ? SSH_AUTH_SUCCESS : result;
          },
          SSH_AUTH_SUCCESS, SSH_AUTH_AGAIN, "the keyboard-interactive login");
      if (!answered) {
        if (result == SSH_AUTH_DENIED || result == SSH_AUTH_PARTIAL)
          failure.reason = "the server refused the login";
        return false;
      }
      if (result == SSH_AUTH_SUCCESS) return true;
      const int prompts = ssh_userauth_kbdint_getnprompts(s);
      for (int i = 0; i < prompts; ++i)
        ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password.c_str());
    }
    failure.reason = "the keyboard-interactive login did not end";
    return false;
  }

  const SshTunnelSettings& settings;
  NoticeWriter& notices;
  Made made;
  GaveUp gaveUp;
  Descriptor wakeup;
  // The running race's CancelFd, polled by every wait of its attempts; -1 between races.
  int raceCancel = -1;
  LastServerStore lastServer;
  // Owned by the thread: the order to try, the last good server first.
  std::vector<ServerEntry> servers;

  std::thread thread;
  std::mutex mutex;
  std::condition_variable wanted;
  bool requested = false;
  bool finished = false;
  // Given by AddServers, taken into `servers` before each making.
  std::vector<ServerEntry> added;
  // Atomic because waits and attempts read it without the mutex.
  std::atomic<bool> stopRequested{false};
};

SessionMaker::SessionMaker(const SshTunnelSettings& settings, NoticeWriter& notices, Made made, GaveUp gaveUp)
    : impl_(std::make_unique<Impl>(settings, notices, std::move(made), std::move(gaveUp))) {}

// Waits without a limit for the thread, which uses the Impl. It must not run inside the made or
// gaveUp callback: those run on that thread, which cannot join itself.
SessionMaker::~SessionMaker() {
  Stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// To be called once: assigning over a thread that is still joinable ends the program. The bare
// pointer stays valid because the destructor joins before the Impl goes.
void SessionMaker::Start() {
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

void SessionMaker::RequestSession() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The flag keeps the request even if the thread is busy or not yet started.
    impl_->requested = true;
  }
  impl_->wanted.notify_all();
}

// Wakes nobody: the entries are taken when the next making begins, and one already running keeps
// its list.
void SessionMaker::AddServers(std::vector<ServerEntry> servers) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (ServerEntry& entry : servers) impl_->added.push_back(std::move(entry));
}

void SessionMaker::Stop() {
  {
    // Set under the lock: the thread tests it before it waits.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopRequested = true;
  }
  // Both signals are needed: the condition variable reaches a thread waiting for a request, the
  // eventfd one that polls in the middle of a making. Stop itself does not wait for the thread.
  impl_->wanted.notify_all();
  impl_->Wake();
}

// True at once if the thread was never started or is already joined. False means that the time ran
// out with the thread still running, and Join may be called again. It does not ask for the stop
// itself, so Stop comes first.
bool SessionMaker::Join(std::chrono::milliseconds time) {
  if (!impl_->thread.joinable()) return true;
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (!impl_->wanted.wait_for(lock, time, [this] { return impl_->finished; })) return false;
  // The thread may still have to finish its last notify after setting `finished`; the join waits
  // for that short rest, without the lock.
  lock.unlock();
  impl_->thread.join();
  return true;
}

}  // namespace tunnelcore
