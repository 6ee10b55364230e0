#include "helpers/tunnel-core/ssh_tunnel.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
// ssh_send_keepalive is declared with the server functions.
#include <libssh/server.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>

#include "helpers/tunnel-core/notice_writer.h"
#include "helpers/tunnel-core/session_maker.h"

namespace tunnelcore {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes of one channel taken from libssh and not yet taken by the proxy side.
// Beyond it the channel's bytes stay in libssh, whose window then holds the
// server back; they are fetched again once the proxy side is down to half.
constexpr size_t kReadAhead = 256 * 1024;
constexpr size_t kRefetchBelow = kReadAhead / 2;
constexpr size_t kMaxChunk = 256 * 1024;
// libssh reads at most 4 KiB per step; this many steps make one turn, after
// which the local clients get their share of the thread.
constexpr uint64_t kReadStep = 4096;
constexpr int kReadsPerTurn = 128;
// How often an idle session sends a keep-alive, so that a dead peer shows up as
// unacknowledged data (TCP_USER_TIMEOUT) instead of silence.
constexpr auto kKeepAliveInterval = std::chrono::seconds(10);
constexpr auto kExpiryInterval = std::chrono::milliseconds(500);
constexpr size_t kTrimAfter = 4 * 1024 * 1024;

struct Command {
  enum class Kind { Open, Write, Consumed, ShutdownWrite, Close } kind;
  uint64_t id = 0;
  std::string bytes;  // the host for Open, the data for Write
  uint16_t port = 0;
  size_t count = 0;
};

struct Channel {
  enum class State { Waiting, Opening, Open } state = State::Waiting;
  uint64_t id = 0;
  std::string host;
  uint16_t port = 0;
  ssh_channel handle = nullptr;
  std::optional<Clock::time_point> deadline;
  // The proxy side has let go while the channel was opening: it is closed as
  // soon as the server answers, so that the server does not keep it.
  bool abandoned = false;
  std::deque<std::string> outgoing;
  size_t outgoingOffset = 0;
  bool shutdownRequested = false;
  bool eofSent = false;
  bool eofDelivered = false;
  // Taken from libssh in its data callback, not yet handed to the proxy side.
  std::string received;
  // Handed to the proxy side and not yet taken by it.
  size_t unconsumed = 0;
  // libssh holds bytes of this channel that were not taken (see kReadAhead).
  bool held = false;
  // libssh has seen the far end's EOF or close; acted on once no bytes remain.
  bool ended = false;
  // The open request has gone out.
  bool requested = false;
};

void FreeSession(ssh_session_struct* session) {
  ssh_disconnect(session);
  ssh_free(session);
}

}  // namespace

struct SshTunnel::Impl {
  Impl(asio::io_context& context, SshTunnelSettings tunnelSettings, ISshTunnelObserver& tunnelObserver,
       NoticeWriter& noticeWriter)
      : io(context),
        settings(std::move(tunnelSettings)),
        observer(tunnelObserver),
        notices(noticeWriter),
        maker(
            settings, notices,
            [this](SessionHolder made, const ServerEntry& server) {
              // The session moves to the io_context's thread, which alone uses it from now on.
              auto holder = std::make_shared<SessionHolder>(std::move(made));
              asio::post(io, [this, holder, server] { Adopt(std::move(*holder), server); });
            },
            [this](const std::string& reason) {
              asio::post(io, [this, reason] {
                if (!stopping) observer.OnGaveUp(reason);
              });
            }),
        keepAliveTimer(std::in_place, io),
        expiryTimer(std::in_place, io) {
    ssh_callbacks_init(&callbacks);
    callbacks.userdata = this;
    callbacks.channel_data_function = &Impl::OnData;
    callbacks.channel_eof_function = &Impl::OnEofOrClose;
    callbacks.channel_close_function = &Impl::OnEofOrClose;
  }

  // ---- the session's life

  void Adopt(SessionHolder made, const ServerEntry& server) {
    if (stopping) return;
    event = ssh_event_new();
    if (event == nullptr || ssh_event_add_session(event, made.get()) != SSH_OK) {
      if (event != nullptr) ssh_event_free(event);
      event = nullptr;
      notices.Info("cannot watch the SSH session");
      maker.RequestSession();
      return;
    }
    session = made.release();
    socketCounter = {};
    acknowledgedInput = 0;
    ssh_set_counters(session, &socketCounter, nullptr);
    // A copy of the descriptor for the reactor: libssh keeps and closes its own.
    descriptor.emplace(io, ::dup(ssh_get_fd(session)));
    ++generation;
    observer.OnTunnelUp(generation, server);
    for (auto& [id, channel] : channels) {
      if (channel->state == Channel::State::Waiting) BeginOpening(*channel);
    }
    KeepAlive();
    Turn();
  }

  // One turn: libssh reads what has come (a bounded amount), the commands given
  // since the last turn take effect, and every channel is serviced. Another turn
  // follows at once while there is more to do, else when the socket is ready.
  // Only a turn after socket readiness asks libssh to read: every new arrival
  // makes the reactor report the socket again, so other turns would find nothing.
  void Turn() {
    turnScheduled = false;
    ApplyCommands();
    if (session == nullptr) return;
    bool drained = true;
    socketPolled = pollSocket;
    if (pollSocket) {
      pollSocket = false;
      drained = false;
      for (int i = 0; i < kReadsPerTurn; ++i) {
        const uint64_t before = socketCounter.in_bytes;
        const int polled = ssh_event_dopoll(event, 0);
        if (polled == SSH_AGAIN) {
          drained = true;
          break;
        }
        if (polled == SSH_ERROR && !SessionAlive()) break;
        // A read shorter than a step found the socket empty, so the poll that
        // would only say so is saved; what comes next, the reactor reports.
        if (socketCounter.in_bytes - before < kReadStep) {
          drained = true;
          break;
        }
      }
    }
    ApplyCommands();
    ServiceChannels();
    Flush();
    if (!SessionAlive()) return Lose();
    AcknowledgeAtOnce();
    if (!drained) {
      // The reactor reports only new arrivals, not what is left unread.
      pollSocket = true;
      Schedule();
    } else {
      if (!commands.empty() || arrivedWhileServicing) Schedule();
      WaitForInput();
    }
  }

  // libssh sends a packet at once only when a poll has just found the socket
  // writable, and asks for such a poll again after each send; the packets made
  // meanwhile wait in its buffer. Flushing here sends them without a trip
  // through the reactor (it polls only when a packet waits), which is waited on
  // only while the socket is full.
  void Flush() {
    const uint64_t read = socketCounter.in_bytes;
    const int flushed = ssh_blocking_flush(session, 0);
    if (socketCounter.in_bytes != read) {
      pollSocket = true;
      Schedule();
    }
    if (flushed == SSH_AGAIN) WaitForRoomToWrite();
  }

  // A server that sends without TCP_NODELAY (OpenSSH's sshd for a session
  // without a terminal) holds a small packet back until its last one is
  // acknowledged, and a delayed acknowledgement makes that 40 ms: the answer to
  // a channel's open often waits behind the close of the one before.
  // libssh reads in calls of the turn other than its polls too, so this
  // follows whatever the turn read.
  void AcknowledgeAtOnce() {
    if (socketCounter.in_bytes == acknowledgedInput) return;
    acknowledgedInput = socketCounter.in_bytes;
    const int on = 1;
    setsockopt(ssh_get_fd(session), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
  }

  void Schedule() {
    if (turnScheduled) return;
    turnScheduled = true;
    asio::post(io, [this] { Turn(); });
  }

  void WaitForInput() {
    if (reading) return;
    reading = true;
    descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                           [this, current = generation](std::error_code error) {
                             // A wait of an ended session is over already; it must not
                             // touch the state of the next one.
                             if (current != generation) return;
                             reading = false;
                             if (error) return;
                             pollSocket = true;
                             Schedule();
                           });
  }

  // On a descriptor of its own, made for the wait: once a descriptor has waited
  // for room, the reactor reports every acknowledgement of the peer on it, which
  // would wake the thread after each send.
  void WaitForRoomToWrite() {
    if (writeDescriptor) return;
    writeDescriptor.emplace(io, ::dup(ssh_get_fd(session)));
    writeDescriptor->async_wait(asio::posix::stream_descriptor::wait_write,
                                [this, current = generation](std::error_code error) {
                                  if (current != generation) return;
                                  writeDescriptor.reset();
                                  if (error) return;
                                  pollSocket = true;
                                  Schedule();
                                });
  }

  void KeepAlive() {
    keepAliveTimer->expires_after(kKeepAliveInterval);
    keepAliveTimer->async_wait([this](std::error_code error) {
      if (error || session == nullptr) return;
      ssh_send_keepalive(session);
      Schedule();
      KeepAlive();
    });
  }

  bool SessionAlive() const {
    return ssh_is_connected(session) && !(ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR));
  }

  void Lose() {
    const uint64_t lost = generation;
    EndSession();
    if (stopping) return;
    observer.OnTunnelDown(lost);
    notices.Info("the tunnel was lost; making a new one");
    maker.RequestSession();
  }

  // Ends the session. Open channels are cut off; those still opening wait for the
  // next session.
  void EndSession() {
    if (session == nullptr) return;
    keepAliveTimer->cancel();
    // Waits still pending on the old descriptor end with an error.
    descriptor.reset();
    writeDescriptor.reset();
    reading = false;
    pollSocket = true;
    ssh_event_remove_session(event, session);
    ssh_event_free(event);
    event = nullptr;
    byHandle.clear();
    for (auto it = channels.begin(); it != channels.end();) {
      Channel& channel = *it->second;
      channel.handle = nullptr;
      if (channel.state != Channel::State::Open && !channel.abandoned && !stopping) {
        channel.state = Channel::State::Waiting;
        ++it;
        continue;
      }
      if (channel.state == Channel::State::Open && !stopping) {
        observer.OnChannelClosed(channel.id, std::make_error_code(std::errc::connection_reset));
      }
      it = channels.erase(it);
    }
    FreeSession(session);
    session = nullptr;
    ++generation;
  }

  void Stop() {
    if (stopping) return;
    stopping = true;
    maker.Stop();
    EndSession();
    channels.clear();
    commands.clear();
    keepAliveTimer.reset();
    expiryTimer.reset();
  }

  // ---- commands

  void Push(Command command) {
    if (stopping) return;
    commands.push_back(std::move(command));
    Schedule();
  }

  void ApplyCommands() {
    std::vector<Command> taken;
    taken.swap(commands);
    for (Command& command : taken) Apply(command);
  }

  void Apply(Command& command) {
    if (command.kind == Command::Kind::Open) {
      auto channel = std::make_unique<Channel>();
      channel->id = command.id;
      channel->host = std::move(command.bytes);
      channel->port = command.port;
      if (settings.dialTimeout.count() > 0) channel->deadline = Clock::now() + settings.dialTimeout;
      Channel& added = *channels.emplace(command.id, std::move(channel)).first->second;
      if (session != nullptr) BeginOpening(added);
      return;
    }
    const auto found = channels.find(command.id);
    if (found == channels.end()) return;
    Channel& channel = *found->second;
    switch (command.kind) {
      case Command::Kind::Write:
        channel.outgoing.push_back(std::move(command.bytes));
        break;
      case Command::Kind::Consumed:
        channel.unconsumed -= std::min(channel.unconsumed, command.count);
        break;
      case Command::Kind::ShutdownWrite:
        channel.shutdownRequested = true;
        break;
      case Command::Kind::Close:
        if (channel.state == Channel::State::Opening) {
          channel.abandoned = true;
        } else {
          Release(channel);
          channels.erase(found);
        }
        break;
      case Command::Kind::Open:
        break;
    }
  }

  // ---- channels

  void BeginOpening(Channel& channel) {
    channel.handle = ssh_channel_new(session);
    channel.requested = false;
    if (channel.handle == nullptr) return;
    ssh_set_channel_callbacks(channel.handle, &callbacks);
    byHandle[channel.handle] = &channel;
    channel.state = Channel::State::Opening;
  }

  void Release(Channel& channel) {
    if (channel.handle == nullptr) return;
    byHandle.erase(channel.handle);
    if (channel.state == Channel::State::Open) ssh_channel_close(channel.handle);
    ssh_channel_free(channel.handle);
    channel.handle = nullptr;
  }

  // Channels that could not be opened in time fail; checked a few times a second.
  void ExpireChannels() {
    expiryTimer->expires_after(kExpiryInterval);
    expiryTimer->async_wait([this](std::error_code error) {
      if (error) return;
      const Clock::time_point now = Clock::now();
      for (auto it = channels.begin(); it != channels.end();) {
        Channel& channel = *it->second;
        if (channel.state == Channel::State::Opening && session != nullptr) {
          askOpeningAnyway = true;
          Schedule();
        }
        if (channel.state == Channel::State::Open || !channel.deadline || now < *channel.deadline) {
          ++it;
          continue;
        }
        if (!channel.abandoned)
          observer.OnChannelFailed(channel.id, std::make_error_code(std::errc::timed_out));
        if (channel.state == Channel::State::Opening) {
          // The server still has to answer; the answer closes the channel.
          channel.abandoned = true;
          channel.deadline.reset();
          ++it;
          continue;
        }
        it = channels.erase(it);
      }
      TrimWhenQuiet();
      ExpireChannels();
    });
  }

  // The heap keeps the pages of the buffers of a burst of traffic; they go back
  // to the system once the tunnel has been quiet for an expiry interval.
  void TrimWhenQuiet() {
    if (movedThisInterval > 0) {
      movedSinceTrim += std::exchange(movedThisInterval, 0);
      return;
    }
    if (movedSinceTrim < kTrimAfter) return;
    movedSinceTrim = 0;
    malloc_trim(0);
  }

  void ServiceChannels() {
    askOpening = std::exchange(askOpeningAnyway, false) || (socketPolled && SessionErrorChanged());
    // libssh reads the socket inside some of the calls made here too; what it
    // hands over then waits for the next turn.
    arrivedWhileServicing = false;
    for (auto it = channels.begin(); it != channels.end();) {
      if (Service(*it->second)) {
        ++it;
      } else {
        Release(*it->second);
        it = channels.erase(it);
      }
    }
    askOpening = false;
  }

  // A refused open shows only in the session's error text (each names its
  // channel, so no two are alike); a channel whose open is still out is asked
  // again only then, since each asking costs a poll of the socket.
  bool SessionErrorChanged() {
    const char* text = ssh_get_error(session);
    if (text == nullptr || lastError == text) return false;
    lastError = text;
    return true;
  }

  // One round of work for a channel; false when it is finished.
  bool Service(Channel& channel) {
    if (channel.state == Channel::State::Waiting) {
      if (channel.handle == nullptr) BeginOpening(channel);
      return true;
    }
    if (channel.state == Channel::State::Opening) return ContinueOpening(channel);
    return Transfer(channel);
  }

  bool ContinueOpening(Channel& channel) {
    // A confirmed channel shows as open without asking; asking while the
    // server's answer is still out costs a poll of the socket.
    if (channel.requested && !ssh_channel_is_open(channel.handle) && !askOpening) return true;
    channel.requested = true;
    const int rc =
        ssh_channel_open_forward(channel.handle, channel.host.c_str(), channel.port, "127.0.0.1", 0);
    if (rc == SSH_AGAIN) return true;
    if (rc == SSH_OK) {
      channel.state = Channel::State::Open;
      if (channel.abandoned) return false;
      channel.deadline.reset();
      observer.OnChannelOpened(channel.id);
      return Transfer(channel);
    }
    if (!channel.abandoned)
      observer.OnChannelFailed(channel.id, std::make_error_code(std::errc::host_unreachable));
    return false;
  }

  bool Transfer(Channel& channel) {
    if (!SendOutgoing(channel)) return Cut(channel);
    if (channel.held && channel.unconsumed + channel.received.size() <= kRefetchBelow && !Refetch(channel)) {
      return Cut(channel);
    }
    if (!channel.received.empty()) {
      channel.unconsumed += channel.received.size();
      movedThisInterval += channel.received.size();
      observer.OnChannelData(channel.id, std::exchange(channel.received, std::string()));
    }
    // The EOF and the close come after every byte, so only once none is held.
    if (!channel.ended || channel.held) return true;
    if (!channel.eofDelivered && ssh_channel_is_eof(channel.handle)) {
      channel.eofDelivered = true;
      observer.OnChannelEof(channel.id);
    }
    if (ssh_channel_is_closed(channel.handle)) {
      observer.OnChannelClosed(channel.id, channel.eofDelivered
                                               ? std::error_code()
                                               : std::make_error_code(std::errc::connection_reset));
      return false;
    }
    return true;
  }

  // Takes every byte libssh holds for the channel. All of them, never a part:
  // after a read libssh opens its window to the full size whatever it still
  // holds, so reads of a part would let the server send without bound.
  bool Refetch(Channel& channel) {
    // With bytes held this neither polls nor reads the socket.
    const int held = ssh_channel_poll(channel.handle, 0);
    if (held == SSH_ERROR) return false;
    channel.held = false;
    if (held <= 0) return true;
    const size_t before = channel.received.size();
    channel.received.resize(before + static_cast<size_t>(held));
    const int got = ssh_channel_read_nonblocking(channel.handle, channel.received.data() + before,
                                                 static_cast<uint32_t>(held), 0);
    if (got == SSH_ERROR) return false;
    channel.received.resize(before + static_cast<size_t>(std::max(got, 0)));
    channel.held = got < held;
    return true;
  }

  // Writes what the window allows; false on a failure of the channel.
  bool SendOutgoing(Channel& channel) {
    size_t written = 0;
    while (!channel.outgoing.empty()) {
      const uint32_t window = ssh_channel_window_size(channel.handle);
      if (window == 0) break;
      const std::string& front = channel.outgoing.front();
      const size_t size = std::min<size_t>({front.size() - channel.outgoingOffset, window, kMaxChunk});
      const int n = ssh_channel_write(channel.handle, front.data() + channel.outgoingOffset,
                                      static_cast<uint32_t>(size));
      if (n < 0) return false;
      if (n == 0) break;
      written += static_cast<size_t>(n);
      channel.outgoingOffset += static_cast<size_t>(n);
      if (channel.outgoingOffset == front.size()) {
        channel.outgoing.pop_front();
        channel.outgoingOffset = 0;
      }
    }
    if (written > 0) {
      movedThisInterval += written;
      observer.OnChannelWritten(channel.id, written);
    }
    if (channel.outgoing.empty() && channel.shutdownRequested && !channel.eofSent) {
      channel.eofSent = true;
      if (ssh_channel_send_eof(channel.handle) == SSH_ERROR) return false;
    }
    return true;
  }

  bool Cut(Channel& channel) {
    observer.OnChannelClosed(channel.id, std::make_error_code(std::errc::connection_reset));
    return false;
  }

  // ---- libssh callbacks: they only take note, since they run inside libssh calls.

  Channel* Find(ssh_channel handle) {
    const auto found = byHandle.find(handle);
    return found == byHandle.end() ? nullptr : found->second;
  }

  // Takes the bytes while the channel's read-ahead has room; the rest stays in
  // libssh, which then holds back its window.
  static int OnData(ssh_session, ssh_channel handle, void* data, uint32_t length, int isStderr, void* self) {
    // A forwarding channel has no error stream; anything sent on one is dropped.
    if (isStderr) return static_cast<int>(length);
    Impl& impl = *static_cast<Impl*>(self);
    Channel* channel = impl.Find(handle);
    if (channel == nullptr) return static_cast<int>(length);
    impl.arrivedWhileServicing = true;
    const size_t queued = channel->unconsumed + channel->received.size();
    const size_t taken = std::min<size_t>(length, queued < kReadAhead ? kReadAhead - queued : 0);
    channel->received.append(static_cast<const char*>(data), taken);
    channel->held = taken < length;
    return static_cast<int>(taken);
  }

  static void OnEofOrClose(ssh_session, ssh_channel handle, void* self) {
    Impl& impl = *static_cast<Impl*>(self);
    if (Channel* channel = impl.Find(handle)) {
      channel->ended = true;
      impl.arrivedWhileServicing = true;
    }
  }

  asio::io_context& io;
  SshTunnelSettings settings;
  ISshTunnelObserver& observer;
  NoticeWriter& notices;
  SessionMaker maker;

  ssh_session session = nullptr;
  ssh_event event = nullptr;
  // The bytes libssh has read from the session's socket.
  ssh_counter_struct socketCounter{};
  uint64_t acknowledgedInput = 0;
  std::optional<asio::posix::stream_descriptor> descriptor;
  // Moves on with every session made and ended, so that an event of an old one
  // (a wait on its descriptor) is told apart.
  uint64_t generation = 0;
  std::optional<asio::posix::stream_descriptor> writeDescriptor;
  bool reading = false;
  // The next turn must let libssh read; the current turn did.
  bool pollSocket = true;
  bool socketPolled = false;
  // Channels whose open is still out are asked this turn; and on the turn after
  // each expiry check whatever it reads, in case a refusal did not show in the
  // error text.
  bool askOpening = false;
  bool askOpeningAnyway = false;
  std::string lastError;
  bool arrivedWhileServicing = false;
  size_t movedThisInterval = 0;
  size_t movedSinceTrim = 0;
  bool turnScheduled = false;
  bool stopping = false;
  // Let go of by Stop, so that nothing of the io_context outlives it here.
  std::optional<asio::steady_timer> keepAliveTimer;
  std::optional<asio::steady_timer> expiryTimer;
  std::vector<Command> commands;
  std::map<uint64_t, std::unique_ptr<Channel>> channels;
  std::unordered_map<ssh_channel, Channel*> byHandle;
  ssh_channel_callbacks_struct callbacks{};
};

SshTunnel::SshTunnel(asio::io_context& io, SshTunnelSettings settings, ISshTunnelObserver& observer,
                     NoticeWriter& notices)
    : impl_(std::make_unique<Impl>(io, std::move(settings), observer, notices)) {}

SshTunnel::~SshTunnel() { impl_->Stop(); }

void SshTunnel::Start() {
  impl_->maker.Start();
  impl_->maker.RequestSession();
  impl_->ExpireChannels();
}

void SshTunnel::Stop() { impl_->Stop(); }

void SshTunnel::AddServers(std::vector<ServerEntry> servers) { impl_->maker.AddServers(std::move(servers)); }

bool SshTunnel::Join(std::chrono::milliseconds time) { return impl_->maker.Join(time); }

void SshTunnel::Open(uint64_t id, std::string host, uint16_t port) {
  impl_->Push({Command::Kind::Open, id, std::move(host), port, 0});
}

void SshTunnel::Write(uint64_t id, std::string bytes) {
  impl_->Push({Command::Kind::Write, id, std::move(bytes), 0, 0});
}

void SshTunnel::Consumed(uint64_t id, size_t bytes) {
  impl_->Push({Command::Kind::Consumed, id, {}, 0, bytes});
}

void SshTunnel::ShutdownWrite(uint64_t id) { impl_->Push({Command::Kind::ShutdownWrite, id, {}, 0, 0}); }

void SshTunnel::Close(uint64_t id) { impl_->Push({Command::Kind::Close, id, {}, 0, 0}); }

}  // namespace tunnelcore
