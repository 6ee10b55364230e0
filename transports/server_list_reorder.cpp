#include "transports/server_list_reorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <system_error>

#include <json/value.h>

#include "threads/thread_random.h"
#include "diagnostics/log.h"
#include "servers/server_list.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxProbes = 30;
// With a longer list the rest behind these is shuffled, so every run tries
// different servers among them while the best-known stay candidates.
constexpr size_t kKeptInPlace = 15;
constexpr int kWindowWaits = 50;
constexpr auto kWaitInterval = 100ms;

// Every reason but Exit: an object being destroyed must stay unable to start.
constexpr unsigned kReasonsClearedByStop = ~StopReason::Exit;

// The calling thread's seeded generator, for std::shuffle.
struct ThreadRandomBits {
  using result_type = unsigned;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return 0x7FFFFFFE; }
  result_type operator()() { return ThreadRandom(); }
};

template <typename Iterator>
void ShuffleRange(Iterator first, Iterator last) {
  std::shuffle(first, last, ThreadRandomBits{});
}

bool Signalled(const StopCondition& stopCondition) {
  return stopCondition.signal->CheckSignal(stopCondition.reasons) != 0;
}

// A non-blocking IPv4 TCP socket closed when it goes out of scope.
class ProbeSocket {
 public:
  ProbeSocket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;
  ~ProbeSocket() {
    if (fd_ >= 0) close(fd_);
  }

  // True when a connect is under way (or, on loopback, already done).
  bool StartConnect(const std::string& address, int port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ < 0 || port <= 0 || port > 65535 || inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
      return false;
    }
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
      connected_ = true;
      return true;
    }
    return errno == EINPROGRESS;
  }

  // Waits up to the interval; true once the connect has completed without error.
  // A connect that failed is not an answer, and the socket is not polled again,
  // since it would report the failure at once on every wait.
  bool WaitForConnected(std::chrono::milliseconds interval) {
    if (connected_) return true;
    if (failed_) {
      platform::Sleep(interval);
      return false;
    }
    pollfd entry{fd_, POLLOUT, 0};
    const int ready = poll(&entry, 1, static_cast<int>(interval.count()));
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      failed_ = true;
      return false;
    }
    connected_ = true;
    return true;
  }

 private:
  int fd_;
  bool connected_ = false;
  bool failed_ = false;
};

void RecordResult(const ServerProbeResult& result) {
  PostLogMessage(LogSensitivity::Private, true, L"server: %s, responded: %s, response time: %d",
                 WidenForLog(result.serverEntry.ipAddress), result.responded ? L"yes" : L"no",
                 result.responseTime);
  Json::Value data(Json::objectValue);
  data["ipAddress"] = result.serverEntry.ipAddress;
  data["responded"] = result.responded;
  data["responseTime"] = result.responseTime;
  AddDiagnosticRecord("ServerResponseCheck", data);
}

}  // namespace

ServerListReorder::~ServerListReorder() { Stop(StopReason::Exit); }

void ServerListReorder::Start(ServerList* serverList) {
  AutoMUTEX lock(mutex_);
  serverList_ = serverList;
  if (stopSignal_.CheckSignal(StopReason::Exit) != 0 || serverList == nullptr) return;
  Stop(StopReason::Cancel);
  try {
    thread_ = std::make_unique<platform::Thread>([this, serverList] {
      SeedThreadRandom(static_cast<unsigned>(std::time(nullptr)));
      try {
        ReorderServers(*serverList, {&stopSignal_, StopReason::All});
      } catch (...) {
        // A run never fails visibly: whatever it could not do leaves the list as it was.
      }
    });
  } catch (const std::system_error& error) {
    PostLogMessage(LogSensitivity::Plain, false, L"Server List Reorder: CreateThread failed (%d)",
                   error.code().value());
  }
}

void ServerListReorder::Stop(unsigned reasons) {
  AutoMUTEX lock(mutex_);
  stopSignal_.AddReasons(reasons);
  // A run that ended by itself is joined here, by the next Start or Stop.
  if (thread_) {
    thread_->Wait();
    thread_.reset();
  }
  stopSignal_.RemoveReasons(kReasonsClearedByStop);
}

bool ServerListReorder::IsRunning() {
  AutoMUTEX lock(mutex_);
  return thread_ && !thread_->HasEnded();
}

ServerProbeResult ProbeServer(const ServerEntry& serverEntry, const StopCondition& stopCondition) {
  const auto start = std::chrono::steady_clock::now();
  ServerProbeResult result{serverEntry, false, -1};
  ProbeSocket socket;
  if (socket.StartConnect(serverEntry.ipAddress, serverEntry.GetReachabilityTestPort())) {
    for (;;) {
      if (socket.WaitForConnected(kWaitInterval)) {
        result.responded = true;
        break;
      }
      if (Signalled(stopCondition)) break;
    }
  }
  result.responseTime = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
  return result;
}

ServerEntries PreferredServers(const std::vector<ServerProbeResult>& results) {
  int fastest = -1;
  for (const ServerProbeResult& result : results) {
    if (result.responded && (fastest < 0 || result.responseTime < fastest)) fastest = result.responseTime;
  }
  ServerEntries preferred;
  for (const ServerProbeResult& result : results) {
    if (result.responded && result.responseTime <= 2 * fastest) preferred.push_back(result.serverEntry);
  }
  return preferred;
}

void ReorderServers(ServerList& serverList, const StopCondition& stopCondition) {
  ServerEntries entries = serverList.GetList();
  if (entries.size() > kMaxProbes) ShuffleRange(entries.begin() + kKeptInPlace, entries.end());

  // Each probe writes only its own result, and the results are read only after
  // every probe thread has been joined; a deque keeps their addresses fixed.
  std::deque<ServerProbeResult> results;
  std::vector<std::unique_ptr<platform::Thread>> probes;
  for (const ServerEntry& entry : entries) {
    if (probes.size() == kMaxProbes) break;
    if (entry.GetReachabilityTestPort() == -1) continue;
    ServerProbeResult& slot = results.emplace_back(ServerProbeResult{entry, false, -1});
    try {
      probes.push_back(std::make_unique<platform::Thread>(
          [&slot, entry, stopCondition] { slot = ProbeServer(entry, stopCondition); }));
    } catch (const std::system_error&) {
      // A probe that cannot start leaves its server out.
      results.pop_back();
    }
  }

  for (int wait = 0; wait < kWindowWaits; ++wait) {
    platform::Sleep(kWaitInterval);
    if (Signalled(stopCondition)) break;
  }
  stopCondition.signal->AddReasons(StopReason::Cancel);
  for (auto& probe : probes) probe->Wait();
  probes.clear();

  for (const ServerProbeResult& result : results) RecordResult(result);
  ServerEntries preferred = PreferredServers({results.begin(), results.end()});
  if (preferred.empty()) return;
  ShuffleRange(preferred.begin(), preferred.end());
  serverList.MoveEntriesToFront(preferred, false);
  PostLogMessage(LogSensitivity::Plain, true, L"Preferred servers: %d", static_cast<int>(preferred.size()));
}
