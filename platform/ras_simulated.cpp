// The simulated dial service: links that follow a script kept in the user's
// registry store, and that are themselves recorded there, so that a link left up
// by a process that ended is found and hung up by the next one.

#include "platform/ras_simulated.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/ras_service.h"
#include "platform/registry.h"

namespace platform {
namespace {

constexpr const char* kScriptKey = "Software\\Remote Access\\Simulation";
constexpr const char* kLinksKey = "Software\\Remote Access\\Simulation\\Links";
constexpr const char* kDropGenerationValue = "DropGeneration";
// How often a connected link looks for a drop asked by another process.
constexpr std::chrono::milliseconds kDropPollInterval{100};

// The states a dial passes through, repeated from the start for longer scripts.
constexpr RasConnectionState kDialStates[] = {
    RasConnectionState::OpenPort,
    RasConnectionState::PortOpened,
    RasConnectionState::ConnectDevice,
    RasConnectionState::DeviceConnected,
    RasConnectionState::AllDevicesConnected,
    RasConnectionState::Authenticate,
    RasConnectionState::AuthProject,
    RasConnectionState::Authenticated,
    RasConnectionState::Projected,
};

std::optional<std::uint32_t> ReadDword(const char* key, const std::string& name) {
  RegistryValue value;
  if (RegistryQueryValue(Hive::CurrentUser, key, name, &value) != ERROR_SUCCESS) return std::nullopt;
  return DwordFromValue(value);
}

std::string ReadText(const char* key, const std::string& name, const std::string& fallback) {
  RegistryValue value;
  if (RegistryQueryValue(Hive::CurrentUser, key, name, &value) != ERROR_SUCCESS ||
      value.type != RegistryType::String) {
    return fallback;
  }
  return value.data;
}

// The script's numbers with their value names, so that reading and writing
// cannot drift apart.
struct ScriptNumber {
  const char* name;
  std::uint32_t SimulatedDialScript::*member;
};
constexpr ScriptNumber kScriptNumbers[] = {
    {"ProgressStates", &SimulatedDialScript::progressStates},
    {"StepMilliseconds", &SimulatedDialScript::stepMilliseconds},
    {"FailWithError", &SimulatedDialScript::failWithError},
    {"DropAfterMilliseconds", &SimulatedDialScript::dropAfterMilliseconds},
    {"HangUpMilliseconds", &SimulatedDialScript::hangUpMilliseconds},
};
constexpr const char* kClientAddressValue = "ClientAddress";

std::uint32_t DropGeneration() { return ReadDword(kScriptKey, kDropGenerationValue).value_or(0); }

std::string LinkValueName(RasConnectionHandle connection) { return std::to_string(connection); }

class SimulatedDriver final : public ras::LinkDriver {
 public:
  SimulatedDriver() = default;
  SimulatedDriver(const SimulatedDriver&) = delete;
  SimulatedDriver& operator=(const SimulatedDriver&) = delete;

  // The links' threads end at once; the links stay recorded, as left-overs for
  // the next service.
  ~SimulatedDriver() override {
    std::map<RasConnectionHandle, std::unique_ptr<Thread>> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
      threads.swap(threads_);
      wake_.notify_all();
    }
    threads.clear();
  }

  void Attach(ras::LinkEvents& events) override { events_ = &events; }

  void Start(const ras::LinkRequest& request) override {
    const SimulatedDialScript script = GetSimulatedDialScript();
    RegistrySetValue(Hive::CurrentUser, kLinksKey, LinkValueName(request.connection),
                     {RegistryType::String, request.parameters.entryName});
    std::lock_guard<std::mutex> lock(mutex_);
    ReapEndedThreads();
    const RasConnectionHandle connection = request.connection;
    threads_[connection] = std::make_unique<Thread>([this, connection, script] { Run(connection, script); });
  }

  void Stop(RasConnectionHandle connection) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (threads_.count(connection) != 0) {
        stopping_.insert(connection);
        wake_.notify_all();
        return;
      }
    }
    // A left-over: nothing runs it here.
    RegistryDeleteValue(Hive::CurrentUser, kLinksKey, LinkValueName(connection));
    events_->Ended(connection, 0);
  }

  std::vector<ActiveConnection> LeftOverLinks() override {
    std::vector<std::string> names;
    std::vector<ActiveConnection> found;
    if (RegistryEnumValues(Hive::CurrentUser, kLinksKey, &names) != ERROR_SUCCESS) return found;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& name : names) {
      RasConnectionHandle connection = std::strtoull(name.c_str(), nullptr, 10);
      if (connection == 0 || threads_.count(connection) != 0) continue;
      found.push_back({connection, ReadText(kLinksKey, name, "")});
    }
    return found;
  }

  void EntryDeleted(const std::string&) override {}

  std::string NotAvailableReason() override { return "the simulated VPN was told to fail"; }

 private:
  using Clock = std::chrono::steady_clock;

  // Waits until the deadline; true when the link is to stop (hung up, or the
  // driver closes) first.
  bool WaitUntil(RasConnectionHandle connection, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_until(lock, deadline, [&] { return closing_ || stopping_.count(connection) != 0; });
  }

  void Run(RasConnectionHandle connection, const SimulatedDialScript& script) {
    const auto step = std::chrono::milliseconds(script.stepMilliseconds);
    bool stopped = false;
    for (std::uint32_t i = 0; i < script.progressStates && !stopped; ++i) {
      stopped = WaitUntil(connection, Clock::now() + step);
      if (!stopped) events_->Progress(connection, kDialStates[i % std::size(kDialStates)]);
    }
    if (!stopped) stopped = WaitUntil(connection, Clock::now() + step);
    std::uint32_t error = 0;
    if (!stopped && script.failWithError != 0) {
      error = script.failWithError;
    } else if (!stopped) {
      // Taken before the link is reported up, so that a drop asked for as soon
      // as the caller sees it connected is not missed.
      const std::uint32_t generation = DropGeneration();
      events_->Connected(connection, script.clientAddress);
      stopped = StayConnected(connection, script, generation);
      if (!stopped) error = ERROR_PORT_DISCONNECTED;
    }
    if (IsClosing()) return;
    if (stopped) WaitUntilClosing(std::chrono::milliseconds(script.hangUpMilliseconds));
    RegistryDeleteValue(Hive::CurrentUser, kLinksKey, LinkValueName(connection));
    events_->Ended(connection, stopped ? 0 : error);
  }

  // True when hung up; false when the link dropped (by the script's time or a
  // drop asked for since the drop generation was `generation`).
  bool StayConnected(RasConnectionHandle connection, const SimulatedDialScript& script,
                     std::uint32_t generation) {
    const auto dropAt = script.dropAfterMilliseconds == 0
                            ? Clock::time_point::max()
                            : Clock::now() + std::chrono::milliseconds(script.dropAfterMilliseconds);
    for (;;) {
      const auto next = std::min(dropAt, Clock::now() + kDropPollInterval);
      if (WaitUntil(connection, next)) return true;
      if (Clock::now() >= dropAt || DropGeneration() != generation) return false;
    }
  }

  bool IsClosing() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closing_;
  }

  void WaitUntilClosing(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, duration, [&] { return closing_; });
  }

  // Called with the lock held; the threads found have returned already.
  void ReapEndedThreads() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->second->HasEnded()) {
        stopping_.erase(it->first);
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  ras::LinkEvents* events_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<RasConnectionHandle, std::unique_ptr<Thread>> threads_;
  std::set<RasConnectionHandle> stopping_;
  bool closing_ = false;
};

}  // namespace

long SetSimulatedDialScript(const SimulatedDialScript& script) {
  for (const ScriptNumber& number : kScriptNumbers) {
    long code =
        RegistrySetValue(Hive::CurrentUser, kScriptKey, number.name, DwordValue(script.*number.member));
    if (code != ERROR_SUCCESS) return code;
  }
  return RegistrySetValue(Hive::CurrentUser, kScriptKey, kClientAddressValue,
                          {RegistryType::String, script.clientAddress});
}

SimulatedDialScript GetSimulatedDialScript() {
  SimulatedDialScript script;
  for (const ScriptNumber& number : kScriptNumbers) {
    if (auto value = ReadDword(kScriptKey, number.name)) script.*number.member = *value;
  }
  script.clientAddress = ReadText(kScriptKey, kClientAddressValue, script.clientAddress);
  return script;
}

long DropSimulatedLinks() {
  return RegistrySetValue(Hive::CurrentUser, kScriptKey, kDropGenerationValue,
                          DwordValue(DropGeneration() + 1));
}

std::unique_ptr<IRemoteAccess> MakeSimulatedRemoteAccess() {
  return ras::MakeService(std::make_unique<SimulatedDriver>());
}

}  // namespace platform
