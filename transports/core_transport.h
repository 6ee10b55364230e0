#pragma once
// The transport that connects by running the tunnel-core program as a child: it
// writes the program's files, starts it, reads its output line by line, acts on
// the JSON notices it prints (tunnel up or lost, local proxy ports, home pages, a
// downloaded upgrade, errors), records the ports in the attempt's proxy settings
// and stops the program again. The same class serves the main connection, the
// one-off connections of server requests and the URL proxy; the temporary server
// entry decides which.
//
// Apart from construction, destruction and the descriptions, everything runs on
// the transport's worker thread, or on the owner's thread once the worker ended.

#include <functional>
#include <optional>
#include <string>

#include <json/value.h>

#include "config/build_values.h"
#include "platform/process.h"
#include "transports/core_transport_config.h"
#include "transports/transport.h"

inline constexpr const wchar_t* kCoreTransportProtocolName = L"CoreTransport";
inline constexpr const wchar_t* kCoreTransportDisplayName = L"Tovrane Tunnel";

struct CoreTransportOptions {
  // True while the connection manager's current transport carries all of the
  // system's traffic and is connected. None: no such transport. Called on the
  // worker thread.
  std::function<bool()> systemTunnelConnected;
  // The key upgrade packages must be signed with: Base64 of a DER public key.
  std::string upgradeSigningKey = UPGRADE_SIGNING_KEY;
  // The build's server entry lines for the program's server list file.
  std::string embeddedServerList = BUILTIN_SERVER_LIST;
  // Where the program downloads upgrades: the build's JSON array text.
  std::string upgradeDownloadUrls = UPGRADE_FETCH_URLS;
};

class CoreTransport : public ITransport {
 public:
  explicit CoreTransport(CoreTransportOptions options = {});
  // Stops the worker, then the program if one is still held.
  ~CoreTransport() override;

  // May be called from any thread.
  std::wstring ProtocolName() const override { return kCoreTransportProtocolName; }
  std::wstring DisplayName() const override { return kCoreTransportDisplayName; }
  std::wstring RelayProtocolName() const override { return ProtocolName(); }
  std::wstring SessionId(const SessionInfo& sessionInfo) const override;
  bool ClientRunsSessionProtocol() const override { return false; }
  std::wstring LastErrorText() const override { return L"0"; }
  bool CannotConnectTemporarily() const override { return false; }
  bool ServerRequestsBypassTunnel() const override { return false; }
  bool HasUsableServer() override { return true; }
  bool ServerSupportsTransport(const ServerEntry&) const override { return true; }

  // Stops the program (a break, 2000 ms to end while its last lines are read,
  // then termination), forgets its pipe and output and deletes its
  // configuration file. Safe to repeat.
  void ReleaseResources() override;

 protected:
  // Writes the files, starts the program and waits, without a time limit of its
  // own, until the tunnel is up (in URL-proxy mode: until its HTTP proxy
  // listens), the program ends or a stop is signalled.
  void ConnectToServer() override;
  // False once the program has ended; throws IWorkerThread::Abort when a stop is
  // signalled, and TransportFailed(false) when a local proxy port is taken.
  bool DoPeriodicCheck() override;
  // Acts on one line of the program's output (without its line feed). Throws
  // TransportFailed(false) for a notice that a local proxy port is taken.
  // Protected so that tests can feed it lines without a program.
  void HandleCoreProcessOutputLine(const std::string& line);

 private:
  bool WriteParameterFiles(CoreTransportParameterFiles& files);
  bool SpawnCoreProcess(const std::wstring& configPath, const std::wstring& serverListPath);
  // Reads what the program has printed and handles every complete line.
  void ConsumeCoreProcessOutput();
  // Steps 4 and 5 of a notice; false when it is not kept for diagnostics.
  bool ActOnNotice(const std::string& noticeType, const Json::Value& data);
  // Keeps the listed server at the address that the tunnel reaches in the
  // session, for requests to its web API. Called on the notice reader's thread.
  void RecordTunnelServer(const std::string& address);
  void HandleTunnelsNotice(const Json::Value& data);
  void HandleUpgradeNotice(const Json::Value& data);
  bool ValidateAndPaveUpgrade(const std::wstring& fileName);
  bool IsUrlProxyMode() const;
  // Whether the worker has been told to stop, without throwing.
  bool StopSignalled();

  const CoreTransportOptions options_;
  // Extracted once per object, on its first start.
  std::wstring executablePath_;
  int socksProxyPort_ = 0;
  int httpProxyPort_ = 0;
  std::optional<platform::Process> process_;
  platform::FileDescriptor outputPipe_;
  std::string outputBuffer_;
  // Where this run's program writes a downloaded upgrade; empty when it may not.
  std::wstring upgradeDownloadPath_;
  // This run's configuration file, deleted when the program is stopped; empty
  // when none is left.
  std::wstring configPath_;
  bool hadTunnel_ = false;
  bool connected_ = false;
  bool upgradeHandled_ = false;
  std::string lastUpstreamProxyError_;
  bool panicking_ = false;
};
