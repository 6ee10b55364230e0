// tovrane3-relay: plays one server of the network on this machine, for the demo
// and the end-to-end tests.
//
//   tovrane3-relay --config FILE
//
// Serves the web API and the cloud storage over HTTPS until SIGTERM or SIGINT,
// then stops cleanly and exits 0. Once listening it writes the port to the
// configured port file and prints "listening on https://ADDRESS:PORT". Exits 1
// at once when it cannot start, saying why (for a port it cannot listen on: the
// address, the port and the system's reason). With "ssh" configured it also
// serves the SSH endpoint (ssh_service.h) and writes that port to the SSH port
// file first; with "ssh.obfuscated" also the obfuscated SSH endpoint
// (obfuscated_ssh_service.h), whose port file is written before the SSH one;
// with "meek" also the HTTP-carried tunnel in front of it (meek_service.h), its
// port file likewise.

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "relay/line_file.h"
#include "relay/listen_failure.h"
#include "relay/meek_service.h"
#include "relay/obfuscated_ssh_service.h"
#include "relay/relay_config.h"
#include "relay/request_log.h"
#include "relay/ssh_service.h"
#include "relay/storage_service.h"
#include "relay/web_api.h"

namespace {

int Fail(const std::string& message) {
  std::cerr << "tovrane3-relay: " << message << std::endl;
  return 1;
}

// Written beside the target and renamed over it, so a reader never sees a part.
void WritePortFile(const std::filesystem::path& file, int port) {
  const std::filesystem::path partial = file.string() + ".partial";
  std::ofstream(partial) << port << "\n";
  std::filesystem::rename(partial, file);
}

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

int Serve(const RelayConfig& config) {
  RequestLog requestLog(config.requestLogFile);
  LineFile records(config.recordsFile);
  httplib::SSLServer server(config.certificateFile.c_str(), config.privateKeyFile.c_str());
  if (!server.is_valid()) return Fail("cannot use the certificate or its key");
  // Short waits on idle connections keep the stop quick.
  server.set_keep_alive_timeout(1);
  server.set_payload_max_length(1 << 20);
  WebApi webApi(config, requestLog, records);
  webApi.Register(server);
  // Behind the web API, whose paths it would otherwise answer as keys.
  StorageService storage(config.storage);
  storage.Register(server);

  int port = config.webServerPort;
  if (port == 0) {
    port = server.bind_to_any_port(config.listenAddress);
  } else if (!server.bind_to_port(config.listenAddress, port)) {
    port = -1;
  }
  if (port <= 0) {
    return Fail("cannot listen for the web API on " + config.listenAddress + ":" +
                std::to_string(config.webServerPort) + ": " +
                ListenFailureReason(config.listenAddress, config.webServerPort));
  }
  // The SSH endpoint listens before the web port file appears, so whoever
  // waits for that file finds both ready.
  std::optional<SshService> ssh;
  std::optional<ObfuscatedSshService> obfuscatedSsh;
  std::optional<MeekService> meek;
  if (config.ssh) {
    const int sshPort = ssh.emplace(config.listenAddress, *config.ssh).Start();
    if (config.ssh->obfuscated) {
      const RelayObfuscatedSshConfig& obfuscated = *config.ssh->obfuscated;
      const int port = obfuscatedSsh.emplace(config.listenAddress, *ssh, obfuscated).Start();
      if (!obfuscated.portFile.empty()) WritePortFile(obfuscated.portFile, port);
      std::cout << "obfuscated SSH on " << config.listenAddress << ":" << port << std::endl;
    }
    if (!config.ssh->portFile.empty()) WritePortFile(config.ssh->portFile, sshPort);
    std::cout << "SSH on " << config.listenAddress << ":" << sshPort << std::endl;
    if (config.meek) {
      const int meekPort = meek.emplace(config, *config.meek, sshPort).Start();
      if (!config.meek->portFile.empty()) WritePortFile(config.meek->portFile, meekPort);
      std::cout << "meek on " << config.listenAddress << ":" << meekPort << std::endl;
    }
  }
  if (!config.portFile.empty()) WritePortFile(config.portFile, port);
  std::cout << "listening on https://" << config.listenAddress << ":" << port << std::endl;

  // The signals stay blocked in every thread; this one takes them.
  const sigset_t signals = StopSignals();
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> listenEnded{false};
  std::thread signalWaiter([&] {
    int signalNumber = 0;
    sigwait(&signals, &signalNumber);
    stopRequested = true;
    // A stop before the loop runs would be lost: wait until it runs.
    while (!listenEnded) {
      if (server.is_running()) {
        server.stop();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  server.listen_after_bind();
  listenEnded = true;
  if (!stopRequested) pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();
  return stopRequested ? 0 : Fail("the server ended by itself");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--config") != 0) {
    return Fail("usage: tovrane3-relay --config FILE");
  }
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    return Serve(LoadRelayConfig(argv[2]));
  } catch (const std::exception& error) {
    return Fail(error.what());
  }
}
