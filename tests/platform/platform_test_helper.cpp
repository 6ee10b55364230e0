// The other process of the platform tests: contends for named locks, writes the
// registry from outside, and protects or unprotects data with the user's key.
// Usage: platform_test_helper COMMAND ARGUMENTS...; see kCommands below.

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/data_protection.h"
#include "platform/named_mutex.h"
#include "platform/ras.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "tests/platform/registry_generation.h"

namespace {

using Arguments = std::vector<std::string>;

// Lines go out at once: the tests read them while this process runs, or kill it.
void Say(const std::string& line) {
  std::string text = line + "\n";
  if (write(STDOUT_FILENO, text.data(), text.size()) < 0) _exit(4);
}

void WaitForEndOfInput() {
  char ignored[256];
  while (read(STDIN_FILENO, ignored, sizeof(ignored)) > 0) {
  }
}

// mutex-count NAME FILE COUNT: adds one to the number in FILE, COUNT times, each
// under the lock (taken twice, to exercise re-entry).
int MutexCount(const Arguments& args) {
  platform::NamedMutex mutex(args.at(0));
  const int count = std::stoi(args.at(2));
  for (int i = 0; i < count; ++i) {
    std::lock_guard<platform::NamedMutex> outer(mutex);
    std::lock_guard<platform::NamedMutex> inner(mutex);
    long value = 0;
    std::ifstream(args.at(1)) >> value;
    std::ofstream(args.at(1), std::ios::trunc) << value + 1;
  }
  Say("done");
  return 0;
}

// mutex-hold NAME [lock]: opens the name, says "existed 0|1", optionally takes the
// lock and says "locked", and keeps it all until its input ends.
int MutexHold(const Arguments& args) {
  platform::NamedMutex mutex(args.at(0));
  Say(std::string("existed ") + (mutex.AlreadyExisted() ? "1" : "0"));
  const bool lock = args.size() > 1 && args[1] == "lock";
  if (lock) {
    mutex.Lock();
    Say("locked");
  }
  WaitForEndOfInput();
  if (lock) mutex.Unlock();
  return 0;
}

// registry-write KEY PREFIX COUNT: sets the values PREFIX0.. to "PREFIXi-data".
int RegistryWrite(const Arguments& args) {
  const int count = std::stoi(args.at(2));
  for (int i = 0; i < count; ++i) {
    std::string name = args.at(1) + std::to_string(i);
    long code = platform::RegistrySetValue(platform::Hive::CurrentUser, args.at(0), name,
                                           {platform::RegistryType::String, name + "-data"});
    if (code != platform::ERROR_SUCCESS) {
      Say("error " + std::to_string(code));
      return 1;
    }
  }
  Say("done");
  return 0;
}

// registry-burst KEY FIRST_GENERATION VALUE_BYTES: says "started", then sets
// v0..v9 to one generation after another, and says each generation once all ten
// values hold it.
int RegistryBurst(const Arguments& args) {
  const size_t bytes = std::stoul(args.at(2));
  Say("started");
  for (std::uint64_t generation = std::stoull(args.at(1));; ++generation) {
    for (int i = 0; i < 10; ++i) {
      long code = platform::RegistrySetValue(
          platform::Hive::CurrentUser, args.at(0), "v" + std::to_string(i),
          {platform::RegistryType::String, platformtest::GenerationValue(generation, bytes)});
      if (code != platform::ERROR_SUCCESS) {
        Say("error " + std::to_string(code));
        return 1;
      }
    }
    Say(std::to_string(generation));
  }
}

bool DropToNobody() { return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0; }

// registry-machine [--as-nobody] KEY NAME DATA: opens the key for writing, sets
// the value in the machine store and reads it back; says "open CODE", "set CODE"
// and "query CODE DATA".
int RegistryMachine(const Arguments& given) {
  Arguments args = given;
  if (!args.empty() && args[0] == "--as-nobody") {
    if (!DropToNobody()) return 3;
    args.erase(args.begin());
  }
  const auto hive = platform::Hive::LocalMachine;
  Say("open " + std::to_string(platform::RegistryOpenKeyForWriting(hive, args.at(0))));
  Say("set " + std::to_string(platform::RegistrySetValue(hive, args.at(0), args.at(1),
                                                         {platform::RegistryType::String, args.at(2)})));
  platform::RegistryValue value;
  long code = platform::RegistryQueryValue(hive, args.at(0), args.at(1), &value);
  Say("query " + std::to_string(code) + " " + value.data);
  return 0;
}

// services-change [--as-nobody] NAME: asks for change access to the service
// table, then changes the service's start type to automatic and starts it; says
// "open CODE", "change CODE", "start CODE" and "start-type CODE TYPE".
int ServicesChange(const Arguments& given) {
  Arguments args = given;
  if (!args.empty() && args[0] == "--as-nobody") {
    if (!DropToNobody()) return 3;
    args.erase(args.begin());
  }
  const std::string& name = args.at(0);
  Say("open " + std::to_string(platform::OpenServiceTable(platform::ServiceAccess::Change)));
  Say("change " +
      std::to_string(platform::ChangeServiceStartType(name, platform::ServiceStartType::Automatic)));
  Say("start " + std::to_string(platform::StartService(name)));
  platform::ServiceStartType startType{};
  long code = platform::QueryServiceStartType(name, startType);
  Say("start-type " + std::to_string(code) + " " + std::to_string(static_cast<int>(startType)));
  return 0;
}

// ras-dial: dials the VPN entry with the service the client would use and says
// how the dial ended: "connected ADDRESS" or "error CODE TEXT".
int RasDial(const Arguments&) {
  platform::IRemoteAccess& service = platform::SystemRemoteAccess();
  platform::PhoneBookEntry entry;
  entry.serverAddress = "192.0.2.1";
  if (service.SetEntryProperties(platform::kVpnEntryName, entry) != 0) return 5;
  platform::Event done(platform::Event::Kind::ManualReset);
  platform::DialProgress last;
  platform::RasConnectionHandle connection = 0;
  std::uint32_t code = service.Dial(
      {platform::kVpnEntryName, "user", "password"},
      [&](const platform::DialProgress& progress) {
        if (progress.error == 0 && progress.state != platform::RasConnectionState::Connected) return true;
        last = progress;
        done.Set();
        return false;
      },
      &connection);
  if (code != 0 || !done.Wait(std::chrono::seconds(30))) return 6;
  if (last.error != 0) {
    Say("error " + std::to_string(last.error) + " " + service.ErrorText(last.error));
  } else {
    std::string address;
    service.GetClientAddress(connection, address);
    Say("connected " + address);
  }
  service.HangUp(connection);
  return 0;
}

std::string ReadInput() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// protect / unprotect: turns the input into the output, or exits 1.
int Transform(std::optional<std::string> (*transform)(std::string_view)) {
  auto result = transform(ReadInput());
  if (!result) return 1;
  std::cout << *result << std::flush;
  return 0;
}

const std::map<std::string, std::function<int(const Arguments&)>> kCommands = {
    {"mutex-count", MutexCount},
    {"mutex-hold", MutexHold},
    {"registry-write", RegistryWrite},
    {"registry-burst", RegistryBurst},
    {"registry-machine", RegistryMachine},
    {"services-change", ServicesChange},
    {"ras-dial", RasDial},
    {"protect", [](const Arguments&) { return Transform(platform::ProtectData); }},
    {"unprotect", [](const Arguments&) { return Transform(platform::UnprotectData); }},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !kCommands.count(argv[1])) {
    std::fprintf(stderr, "usage: platform_test_helper COMMAND ARGUMENTS...\n");
    return 2;
  }
  try {
    return kCommands.at(argv[1])(Arguments(argv + 2, argv + argc));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "platform_test_helper: %s\n", error.what());
    return 2;
  }
}
