#pragma once
// One connection attempt: starts the transport, the local HTTP proxy where the
// transport needs one, points the system proxy settings at the local proxies,
// waits for the end and tears everything down. A failed start becomes one of the
// outcomes TransportConnection::TryNextServer or TransportConnection::PermanentFailure,
// unless a stop was signalled meanwhile, whose exception then wins.
//
// Runs on the thread that owns the attempt (the server loop, a server request's
// caller); none of its operations may be called from two threads at once.

#include <functional>
#include <memory>

#include "threads/worker_thread.h"
#include "proxy/system_proxy_settings.h"
#include "servers/session_info.h"
#include "transports/local_proxy_interface.h"
#include "transports/manager_callbacks.h"
#include "transports/transport.h"
#include "transports/transport_provider.h"

// What an attempt reaches outside itself through.
struct TransportConnectionServices {
  // Where the system proxy settings are applied.
  SystemProxyServices systemProxy;
  // Makes the local HTTP proxy with the statistics collector (may be none) and the
  // attempt's proxy settings, into which it records its port. Without it,
  // transports that need a local proxy cannot connect.
  std::function<std::unique_ptr<ILocalProxy>(ILocalProxyStatsCollector*, SystemProxySettings&)>
      makeLocalProxy;
};

class TransportConnection : public TransportConnectionOutcome, public IEstablishedConnection {
 public:
  explicit TransportConnection(TransportConnectionServices services = {});
  TransportConnection(const TransportConnection&) = delete;
  TransportConnection& operator=(const TransportConnection&) = delete;
  // Tears down whatever is still up.
  ~TransportConnection() override;

  // Connects. The main connection passes all three receivers, no temporary
  // server and false; a one-off connection passes no receivers and its server.
  // None of the pointers is owned; each may be none and must outlive the attempt.
  // Throws TryNextServer, PermanentFailure, a stop exception, IWorkerThread::Error
  // or IWorkerThread::Abort, always after tearing down.
  void Establish(const StopCondition& stopCondition, ITransport& transport,
                 IReconnectStateReceiver* reconnectStateReceiver, IUpgradePaver* upgradePaver,
                 ILocalProxyStatsCollector* statsCollector, const ServerEntry* tempConnectServerEntry,
                 bool skipSystemProxySettings);

  // The attempt's session, with the local proxy ports.
  SessionInfo UpdatedSessionInfo() override;

  // After a successful Establish: waits without time limit until the transport or
  // the local proxy ends, then tears down.
  void AwaitEnd() override;

  // Reverts the system proxy settings and stops the local proxy and the
  // transport. Harmless to repeat.
  void TearDown();

 private:
  void Connect(const StopCondition& stopCondition, ILocalProxyStatsCollector* statsCollector);

  const TransportConnectionServices services_;
  ITransport* transport_ = nullptr;
  std::unique_ptr<ILocalProxy> localProxy_;
  SessionInfo sessionInfo_;
  SystemProxySettings systemProxySettings_;
  CleanStopBarrier barrier_;
  bool skipSystemProxySettings_ = false;
};
