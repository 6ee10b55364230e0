/*
 * Runs the client on the console with its output going to a file, and answers questions about its
 * progress by reading that file afresh on each call. The waiting methods repeat such a reading
 * every 10 ms, so they also see what was printed before they were called. Signals and waits for
 * the end go through the ChildProcess. Two free functions look outside the object, at the user's
 * processes and at a local port.
 */
#include "tests/support/client_program.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <json/value.h>

#include "encoding/json_text.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_for.h"

namespace tovtest {
namespace {

constexpr std::string_view kConnectedState = "state: {";

// A program with a window of its own names --console in its usage text; one
// without runs on the console anyway and takes no options. Looking at the file
// tells which without starting it.
bool HasConsoleOption() {
  // The static keeps the answer, so the program file is read once per test process.
  static const bool has = [] {
    const std::string program = ReadFile(TOV_CLIENT_PROGRAM);
    return program.find("--console ") != std::string::npos;
  }();
  return has;
}

// The line must contain "{", as the prefix check in ConnectedStates ensures; otherwise substr
// would throw. For example, state: {"state":"connected","socksPort":1080,"httpPort":8080} gives
// 1080 and 8080, while any other state gives nullopt.
std::optional<ClientPorts> PortsOfState(const std::string& line) {
  Json::Value state;
  if (!ParseJsonLenient(line.substr(line.find('{')), state) || !state.isObject() ||
      state["state"].asString() != "connected") {
    return std::nullopt;
  }
  return ClientPorts{state["socksPort"].asInt(), state["httpPort"].asInt()};
}

// Every "connected" state it printed, in order.
std::vector<ClientPorts> ConnectedStates(const std::string& output) {
  std::vector<ClientPorts> states;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Searching backwards from position 0 matches only at the start of the line.
    if (line.rfind(kConnectedState, 0) != 0) continue;
    if (auto ports = PortsOfState(line)) states.push_back(*ports);
  }
  return states;
}

}  // namespace

std::vector<std::string> ClientCommand() {
  std::vector<std::string> command{TOV_CLIENT_PROGRAM};
  if (HasConsoleOption()) command.push_back("--console");
  return command;
}

ClientProgram::ClientProgram() {
  // The count gives each client of this test process its own file: client-1.out, client-2.out and
  // so on.
  static int count = 0;
  outputFile_ = SandboxRoot() / ("client-" + std::to_string(++count) + ".out");
  // These must be in place before the ChildProcess is made, since a child receives the environment
  // as it is at its start.
  ScopedEnvironment debug("TOV_DEBUG", "1");
  ScopedEnvironment browser("BROWSER", "/bin/true");
  ScopedEnvironment noDisplay("DISPLAY", std::nullopt);
  ChildOptions options;
  options.outputFile = outputFile_;
  process_ = std::make_unique<ChildProcess>(ClientCommand(), options);
}

// Destroying process_ runs the ChildProcess destructor, which does the killing and reaping.
ClientProgram::~ClientProgram() = default;

std::string ClientProgram::Output() const { return ReadFile(outputFile_); }

int ClientProgram::CountLines(std::string_view text) const {
  std::istringstream lines(Output());
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

// The count runs from the client's start, not from this call: to wait for one more line after 2
// matches, pass 3.
bool ClientProgram::WaitForLines(std::string_view text, int count, std::chrono::milliseconds time) const {
  return WaitFor([&] { return CountLines(text) >= count; }, time, std::chrono::milliseconds(10));
}

std::optional<ClientPorts> ClientProgram::ConnectedPorts() const {
  const std::vector<ClientPorts> states = ConnectedStates(Output());
  if (states.empty()) return std::nullopt;
  return states.back();
}

// With `seen` at 1, the first state is passed over and a second one ends the wait. If several have
// arrived by then, the ports are those of the latest.
std::optional<ClientPorts> ClientProgram::WaitForConnected(int seen, std::chrono::milliseconds time) const {
  std::optional<ClientPorts> ports;
  WaitFor(
      [&] {
        const std::vector<ClientPorts> states = ConnectedStates(Output());
        if (static_cast<int>(states.size()) > seen) ports = states.back();
        return ports.has_value();
      },
      time, std::chrono::milliseconds(10));
  return ports;
}

// The signal only begins the end, so the wait gives the process up to 30 seconds to be gone before
// the caller goes on.
void ClientProgram::Kill() {
  process_->Kill(SIGKILL);
  process_->Wait(std::chrono::seconds(30));
}

std::optional<int> ClientProgram::Terminate(std::chrono::milliseconds time) {
  process_->Kill(SIGTERM);
  return process_->Wait(time);
}

std::vector<pid_t> HelperProcesses() {
  const auto folder = platform::PrivateTempDirectory();
  std::vector<pid_t> helpers;
  if (!folder) return helpers;
  for (const auto& process : platform::ListUserProcesses()) {
    // Only programs directly in the folder count, not those in folders below it.
    if (process.executable.parent_path() == *folder) helpers.push_back(process.id);
  }
  return helpers;
}

bool PortIsFree(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing can be tested, so the port is not reported as free.
  if (socket < 0) return false;
  const int on = 1;
  // Lets the bind succeed while old connections of an ended listener linger in TIME_WAIT; a socket
  // still listening on the port makes it fail all the same.
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free =
      bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(socket, 1) == 0;
  close(socket);
  return free;
}

}  // namespace tovtest
