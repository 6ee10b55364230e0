#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace platform {
namespace {

constexpr char kShowRequest[] = "show\n";
// A caller that connects and then sends nothing holds the UI thread no longer.
constexpr int kRequestReadMs = 500;
// How often a later copy tries again while the lock's holder does not answer.
constexpr auto kAttemptInterval = std::chrono::milliseconds(100);

// The socket's file name, from the lock's name, so that two names never share one.
std::string SocketFileName(const std::string& name) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
  char text[40];
  std::snprintf(text, sizeof text, "instance-%016llx.sock", static_cast<unsigned long long>(hash));
  return text;
}

// The runtime folder's path can be longer than a socket address holds, so the
// address names the file through a descriptor of the folder.
sockaddr_un SocketAddress(int folder, const std::string& fileName) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder, fileName.c_str());
  return address;
}

FileDescriptor NewSocket() { return FileDescriptor(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

bool WaitReadable(int fd, int timeoutMs) {
  pollfd watched{fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&watched, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool PeerIsSameUser(int connection) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
         credentials.uid == geteuid();
}

}  // namespace

struct SingleInstance::Impl {
  std::string name;
  // Held by the first copy only.
  std::unique_ptr<NamedMutex> lock;
  FileDescriptor folder;
  std::string socketFileName;
  FileDescriptor listener;

  // True when no other process held the lock's name: this copy is then the first
  // and listens. Otherwise the name is let go at once.
  bool TakeLock() {
    auto candidate = std::make_unique<NamedMutex>(name);
    if (candidate->AlreadyExisted()) return false;
    lock = std::move(candidate);
    Listen();
    return true;
  }

  void Listen() {
    const sockaddr_un address = SocketAddress(folder.Get(), socketFileName);
    // The lock is ours, so a socket file left here belongs to a copy that died.
    unlinkat(folder.Get(), socketFileName.c_str(), 0);
    FileDescriptor candidate = NewSocket();
    if (!candidate.IsValid() ||
        bind(candidate.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(candidate.Get(), 8) != 0) {
      return;
    }
    fcntl(candidate.Get(), F_SETFL, fcntl(candidate.Get(), F_GETFL) | O_NONBLOCK);
    listener = std::move(candidate);
  }

  // A socket file with no listener (its copy was killed) refuses at once.
  bool DeliverShowRequest() const {
    const sockaddr_un address = SocketAddress(folder.Get(), socketFileName);
    FileDescriptor connection = NewSocket();
    if (!connection.IsValid() ||
        connect(connection.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return false;
    }
    const ssize_t length = sizeof kShowRequest - 1;
    return send(connection.Get(), kShowRequest, length, MSG_NOSIGNAL) == length;
  }
};

SingleInstance::SingleInstance(const std::string& name) : impl_(std::make_unique<Impl>()) {
  const auto folder = PrivateRuntimeDirectory();
  if (!folder) throw std::runtime_error("SingleInstance: no private runtime folder");
  impl_->folder = FileDescriptor(open(folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!impl_->folder.IsValid()) throw std::runtime_error("SingleInstance: cannot open " + folder->string());
  impl_->name = name;
  impl_->socketFileName = SocketFileName(name);
  for (int delayMs : {0, 100, 200, 300}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (impl_->TakeLock()) break;
  }
}

SingleInstance::~SingleInstance() { StopListening(); }

bool SingleInstance::IsFirst() const { return impl_->lock != nullptr; }

int SingleInstance::ListenDescriptor() const { return impl_->listener.Get(); }

bool SingleInstance::TakeShowRequest() {
  if (!impl_->listener.IsValid()) return false;
  FileDescriptor connection(accept4(impl_->listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection.IsValid() || !PeerIsSameUser(connection.Get())) return false;
  std::string request;
  char buffer[16];
  while (request.size() < sizeof kShowRequest - 1 && WaitReadable(connection.Get(), kRequestReadMs)) {
    const ssize_t count = read(connection.Get(), buffer, sizeof buffer);
    if (count <= 0) break;
    request.append(buffer, static_cast<size_t>(count));
  }
  return request == kShowRequest;
}

void SingleInstance::StopListening() {
  if (!impl_->listener.IsValid()) return;
  unlinkat(impl_->folder.Get(), impl_->socketFileName.c_str(), 0);
  impl_->listener.Reset();
}

SingleInstance::Handover SingleInstance::ShowFirstOrTakeOver(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (impl_->DeliverShowRequest()) return Handover::Shown;
    if (impl_->TakeLock()) return Handover::BecameFirst;
    if (std::chrono::steady_clock::now() >= deadline) return Handover::NoAnswer;
    std::this_thread::sleep_for(kAttemptInterval);
  }
}

}  // namespace platform
