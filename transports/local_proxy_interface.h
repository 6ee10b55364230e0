#pragma once
// What a transport connection needs of the local HTTP proxy that runs beside
// transports whose client runs the session protocol.

#include "threads/worker_thread.h"
#include "servers/session_info.h"

class ILocalProxy : public IWorkerThread {
 public:
  // Takes the session's statistics rules. Called on the connection's thread after
  // the proxy has started.
  virtual void UpdateSessionInfo(const SessionInfo& sessionInfo) = 0;
};
