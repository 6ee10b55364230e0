#pragma once
// The base of every transport, a way of reaching a server. A transport is a
// worker: its thread does the connect work (ConnectToServer) and then watches the
// connection until it ends or is told to stop.
//
// The main transport object lives for a whole run of the connection manager and
// serves every attempt of it; each attempt hands it that attempt's context first
// (PrepareForAttempt), then starts its worker.

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/server_entry.h"
#include "threads/worker_thread.h"
#include "platform/sync.h"
#include "servers/server_list.h"
#include "servers/session_info.h"
#include "transports/manager_callbacks.h"
#include "transports/server_requester.h"
#include "transports/transport_provider.h"

class SystemProxySettings;

class ITransport : public IWorkerThread, public IRunTransport {
 public:
  // Thrown by ConnectToServer and DoHandshake when the attempt failed.
  class TransportFailed : public std::exception {
   public:
    // tryNextServer: another server may work; false: no server can work now.
    explicit TransportFailed(bool tryNextServer) : tryNextServer_(tryNextServer) {}
    bool TryNextServer() const { return tryNextServer_; }
    const char* what() const noexcept override { return "ITransport::TransportFailed"; }

   private:
    bool tryNextServer_;
  };

  // serverListName is the narrow form of the protocol name. serverRequests
  // carries the handshake of transports whose client runs the session protocol;
  // without it every handshake fails. Not owned; outlives the transport.
  explicit ITransport(const std::string& serverListName, IServerRequester* serverRequests = nullptr);
  ~ITransport() override;

  // What each transport tells about itself. May be called from any thread.
  std::wstring ProtocolName() const override = 0;
  std::wstring DisplayName() const override = 0;
  std::wstring RelayProtocolName() const override = 0;
  std::wstring SessionId(const SessionInfo& sessionInfo) const override = 0;
  bool ClientRunsSessionProtocol() const override = 0;
  virtual std::wstring LastErrorText() const = 0;
  virtual bool CannotConnectTemporarily() const = 0;
  bool ServerRequestsBypassTunnel() const override = 0;
  // True when the transport can use at least one server of its list.
  bool HasUsableServer() override;
  virtual bool ServerSupportsTransport(const ServerEntry& serverEntry) const = 0;
  // Frees what the last attempt left; safe to call more than once. Called on the
  // worker thread at its shutdown and on the owner's thread after it has ended.
  virtual void ReleaseResources() = 0;

  // Called on the owner's thread before the worker starts: the attempt's proxy
  // settings (the transport records its local ports there), the server of a
  // one-off connection (none for the main one) and the two receivers (may be
  // none). None is owned; all outlive the attempt. Also makes a failed start mean
  // "try the next server" until ConnectToServer says otherwise.
  void PrepareForAttempt(SystemProxySettings* systemProxySettings, const ServerEntry* tempConnectServerEntry,
                         IReconnectStateReceiver* reconnectStateReceiver, IUpgradePaver* upgradePaver);
  // What a failed start means; read by the owner after the start failed.
  bool ShouldTryNextServer() const { return tryNextServer_; }

  // True while the worker runs after a successful start, except for a one-off
  // connection. May be called from any thread.
  bool IsConnected() const override;

  // Moves the server to the end of the list, unless this is a one-off connection.
  void MarkCurrentServerFailed(const ServerEntry& serverEntry);

  // "/handshake?client_session_id=..." with one "&known_server=" item per entry
  // of the list, in list order. Values go in as they stand.
  std::wstring BuildHandshakePath(const SessionInfo& sessionInfo);

  // Makes the handshake request and lets the session take in the answer. Called
  // on the worker thread. False (logged) when the request failed or brought
  // nothing; throws TransportFailed(true) after moving the server to the end
  // when the answer cannot be used.
  bool DoHandshake(SessionInfo& sessionInfo);

  // A copy of the session as the transport has filled it so far. May be called
  // from any thread.
  SessionInfo GetSessionInfo() const;

  ServerList& GetServerList() { return serverList_; }

  // Adds entries to the list of the transport with this protocol name, through a
  // short-lived list object; returns how many servers were new. Throws the error
  // of the first damaged line. May be called from any thread.
  static int AddServerEntries(const std::wstring& protocolName,
                              const std::vector<std::string>& encodedServerEntries,
                              const std::optional<ServerEntry>& ownServerEntry);

 protected:
  // Connects; returns when connected. Throws TransportFailed, a stop exception or
  // anything else when it did not. Runs on the worker thread.
  virtual void ConnectToServer() = 0;

  // The worker steps of every transport.
  bool DoStartup() override;
  void StopImminent() override {}
  void DoShutdown(bool cleanly) override;

  // For derived transports, on the worker thread: the attempt's context.
  SystemProxySettings* GetSystemProxySettings() const { return systemProxySettings_; }
  const ServerEntry* GetTempConnectServerEntry() const { return tempConnectServerEntry_; }
  IReconnectStateReceiver* GetReconnectStateReceiver() const { return reconnectStateReceiver_; }
  IUpgradePaver* GetUpgradePaver() const { return upgradePaver_; }
  bool IsFirstConnectionAttempt() const { return firstConnectionAttempt_; }

  // The session that the transport fills while connecting; change it only while
  // holding SessionInfoMutex(), since other threads copy it.
  SessionInfo& MutableSessionInfo() { return sessionInfo_; }
  platform::Mutex& SessionInfoMutex() const { return sessionInfoMutex_; }

 private:
  mutable platform::Mutex sessionInfoMutex_;
  SessionInfo sessionInfo_;
  // Written by the owner before the start and by the worker at its shutdown; read
  // from other threads by IsConnected.
  std::atomic<SystemProxySettings*> systemProxySettings_{nullptr};
  std::atomic<const ServerEntry*> tempConnectServerEntry_{nullptr};
  ServerList serverList_;
  bool firstConnectionAttempt_ = true;
  IReconnectStateReceiver* reconnectStateReceiver_ = nullptr;
  IUpgradePaver* upgradePaver_ = nullptr;
  bool tryNextServer_ = true;
  IServerRequester* const serverRequests_;
};
