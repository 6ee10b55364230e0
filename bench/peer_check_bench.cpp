// What asking the kernel for the owner of each client costs a proxy port: a
// loopback connection to the engine's SOCKS port, up to the first byte of its
// answer (connect, accept, the greeting and its reply), on a port that checks
// its clients beside the same port without the check (the peer), in one run.
// The two take turns, connection after connection, so that a drift of the
// machine's load favours neither; each figure is the median of the rounds'
// means. Also the lookup
// alone, which is what the engine's one thread spends on it.
//
//   peer_check_bench [rounds] [connections per round]      (default 15 1000)

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "helpers/proxy-engine/peer_owner.h"
#include "helpers/proxy-engine/proxy_listener.h"

namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("cannot connect");
  }
  return fd;
}

// Ends with a reset, so that thousands of connections leave no TIME_WAIT behind
// to run the ports out.
void Abort(int fd) {
  const linger now{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
  ::close(fd);
}

// Microseconds from connect to the greeting's reply.
double MicrosecondsToGreetingReply(int port) {
  const auto start = Clock::now();
  const int fd = Connect(port);
  const char greeting[] = {5, 1, 0};
  char reply[2];
  if (::send(fd, greeting, sizeof(greeting), MSG_NOSIGNAL) != 3 || ::recv(fd, reply, 2, MSG_WAITALL) != 2) {
    throw std::runtime_error("no reply to the greeting");
  }
  const double time = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  Abort(fd);
  return time;
}

// Microseconds per lookup of the owner of one held loopback connection.
double MicrosecondsPerLookup(int lookups) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen");
  }
  const int client = Connect(ntohs(address.sin_port));
  const int accepted = ::accept(listener, nullptr, nullptr);
  proxyengine::PeerOwnerLookup lookup;
  const auto start = Clock::now();
  for (int i = 0; i < lookups; ++i) {
    if (lookup.OwnerOfPeer(accepted) != geteuid()) throw std::runtime_error("the lookup failed");
  }
  const double each = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / lookups;
  ::close(accepted);
  ::close(client);
  ::close(listener);
  return each;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class Ports {
 public:
  Ports() {
    for (const bool check : {true, false}) {
      proxyengine::ProxyListenerOptions options;
      options.protocol = proxyengine::ProxyProtocol::Socks5;
      options.ownUserOnly = check;
      std::error_code error;
      auto listener = proxyengine::ProxyListener::Open(io_, options, error);
      if (!listener) throw std::runtime_error("cannot listen: " + error.message());
      listener->Start();
      (check ? checked_ : unchecked_) = std::move(listener);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Ports() {
    asio::post(io_, [this] {
      checked_->Close();
      unchecked_->Close();
    });
    work_.reset();
    thread_.join();
  }
  int Checked() const { return checked_->Port(); }
  int Unchecked() const { return unchecked_->Port(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::unique_ptr<proxyengine::ProxyListener> checked_;
  std::unique_ptr<proxyengine::ProxyListener> unchecked_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int connections = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  const Ports ports;
  std::vector<double> checked;
  std::vector<double> unchecked;
  std::vector<double> lookups;
  for (int round = 0; round < rounds; ++round) {
    double checkedTotal = 0;
    double uncheckedTotal = 0;
    for (int i = 0; i < connections; ++i) {
      if (i % 2 == 0) checkedTotal += MicrosecondsToGreetingReply(ports.Checked());
      uncheckedTotal += MicrosecondsToGreetingReply(ports.Unchecked());
      if (i % 2 == 1) checkedTotal += MicrosecondsToGreetingReply(ports.Checked());
    }
    checked.push_back(checkedTotal / connections);
    unchecked.push_back(uncheckedTotal / connections);
    lookups.push_back(MicrosecondsPerLookup(connections));
  }
  const double with = Median(checked);
  const double without = Median(unchecked);
  std::printf("proxy port, connect to the first byte of the answer: %d rounds of %d connections; medians\n",
              rounds, connections);
  std::printf("  without the owner check (peer) %8.2f us per connection\n", without);
  std::printf("  with the owner check           %8.2f us per connection\n", with);
  std::printf("  ratio with / without           %8.3f  (%+.2f us)\n", with / without, with - without);
  std::printf("  the lookup alone               %8.2f us, on the engine's thread\n", Median(lookups));
  return 0;
}
