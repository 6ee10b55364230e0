/*
 * Runs one attempt from start to end: Establish prepares and starts the transport, Connect adds
 * the local proxy and the system proxy settings, and AwaitEnd blocks until either side stops.
 * Every failure path and the destructor go through TearDown, which therefore has to cope with an
 * attempt that got only part of the way. The settings object is shared by the transport and the
 * local proxy, and its ports are read back into the session once both have started.
 */
#include "transports/transport_connection.h"

#include <optional>

// The settings are built from the member, since the parameter has been moved from by then;
// services_ must stay declared before systemProxySettings_.
TransportConnection::TransportConnection(TransportConnectionServices services)
    : services_(std::move(services)), systemProxySettings_(services_.systemProxy) {}

TransportConnection::~TransportConnection() {
  try {
    TearDown();
  } catch (...) {
    // A destructor must not throw; the tear-down has done what it could.
  }
}

void TransportConnection::Establish(const StopCondition& stopCondition, ITransport& transport,
                                    IReconnectStateReceiver* reconnectStateReceiver,
                                    IUpgradePaver* upgradePaver, ILocalProxyStatsCollector* statsCollector,
                                    const ServerEntry* tempConnectServerEntry, bool skipSystemProxySettings) {
  try {
    // Both members are set before anything can fail, because TearDown reads them.
    skipSystemProxySettings_ = skipSystemProxySettings;
    transport_ = &transport;
    barrier_.Reset();
    transport.PrepareForAttempt(&systemProxySettings_, tempConnectServerEntry, reconnectStateReceiver,
                                upgradePaver);
    if (!transport.Start(stopCondition, &barrier_)) {
      throw ITransport::TransportFailed(transport.ShouldTryNextServer());
    }
    Connect(stopCondition, statsCollector);
  } catch (const ITransport::TransportFailed&) {
    // Tearing down comes first, since the check below may leave by throwing.
    TearDown();
    // A stop signalled meanwhile is what ended the attempt, not the server.
    stopCondition.signal->CheckSignal(stopCondition.reasons, true);
    if (transport.ShouldTryNextServer()) throw TryNextServer();
    throw PermanentFailure();
  } catch (...) {
    TearDown();
    throw;
  }
}

void TransportConnection::Connect(const StopCondition& stopCondition,
                                  ILocalProxyStatsCollector* statsCollector) {
  sessionInfo_ = transport_->GetSessionInfo();
  if (transport_->ClientRunsSessionProtocol()) {
    if (services_.makeLocalProxy) {
      localProxy_ = services_.makeLocalProxy(statsCollector, systemProxySettings_);
    }
    if (!localProxy_ || !localProxy_->Start(stopCondition, &barrier_)) {
      throw IWorkerThread::Error("LocalProxy::Start failed");
    }
  }
  if (!skipSystemProxySettings_ && !systemProxySettings_.Apply(!transport_->ServerRequestsBypassTunnel())) {
    throw IWorkerThread::Error("SystemProxySettings::Apply failed");
  }
  sessionInfo_ = transport_->GetSessionInfo();
  // The ports are read only after the transport and the local proxy have started.
  sessionInfo_.SetLocalProxyPorts(systemProxySettings_.GetHttpProxyPort(),
                                  systemProxySettings_.GetHttpsProxyPort(),
                                  systemProxySettings_.GetSocksProxyPort());
  if (localProxy_) localProxy_->UpdateSessionInfo(sessionInfo_);
}

SessionInfo TransportConnection::UpdatedSessionInfo() { return sessionInfo_; }

void TransportConnection::AwaitEnd() {
  std::vector<platform::Event*> ends{&transport_->StoppedEventHandle()};
  if (localProxy_) ends.push_back(&localProxy_->StoppedEventHandle());
  // Which event fired does not matter; the index only tells a finished wait from a failed one.
  const std::optional<size_t> first = platform::WaitAny(ends);
  TearDown();
  if (!first) throw IWorkerThread::Error("WaitForMultipleObjects failed");
}

void TransportConnection::TearDown() {
  // The settings go back first, so that applications are not left pointed at a proxy that is
  // stopping. transport_ stays set, so the transport must still exist when the destructor runs
  // this again.
  if (!skipSystemProxySettings_) systemProxySettings_.Revert();
  if (localProxy_) {
    localProxy_->StopAndWait();
    localProxy_.reset();
  }
  if (transport_) {
    transport_->StopAndWait();
    transport_->ReleaseResources();
  }
}
