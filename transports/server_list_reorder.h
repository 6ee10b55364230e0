#pragma once
// Moves the servers that answer fastest from where the user is to the front of a
// server list: a short race of TCP connects to up to 30 servers at once, in the
// background. It never fails visibly; a server that does not answer keeps its
// place.

#include <memory>
#include <vector>

#include "threads/stop_signal.h"
#include "platform/sync.h"
#include "servers/server_entry.h"

class ServerList;

// What one probe found.
struct ServerProbeResult {
  ServerEntry serverEntry;
  bool responded = false;
  // Milliseconds from the probe's start to its answer, or to its giving up.
  int responseTime = -1;
};

class ServerListReorder {
 public:
  ServerListReorder() = default;
  ServerListReorder(const ServerListReorder&) = delete;
  ServerListReorder& operator=(const ServerListReorder&) = delete;
  // Ends a run in progress and leaves the object unable to start another.
  virtual ~ServerListReorder();

  // Starts a run over the list (not owned; it must outlive the run), ending an
  // earlier one first. Does nothing once the object is being destroyed.
  // May be called from any thread.
  void Start(ServerList* serverList);
  // Signals the reasons, waits for the run without time limit, then clears every
  // reason but StopReason::Exit. May be called from any thread.
  void Stop(unsigned reasons);
  // True while a run is in progress. May be called from any thread.
  bool IsRunning();

 private:
  // Guards the thread and the list; the run itself takes neither.
  platform::Mutex mutex_;
  std::unique_ptr<platform::Thread> thread_;
  ServerList* serverList_ = nullptr;
  StopSignal stopSignal_;
};

// One run: probes, waits up to 5 seconds (less when a reason of the condition is
// signalled), then moves the preferred servers to the front. Adds
// StopReason::Cancel to the condition's signal to end the probes. Runs on the
// calling thread, which must have seeded its pseudo-random generator.
void ReorderServers(ServerList& serverList, const StopCondition& stopCondition);

// Connects to the server's reachability port and waits until it answers or the
// condition reports a reason. Runs on the calling thread.
ServerProbeResult ProbeServer(const ServerEntry& serverEntry, const StopCondition& stopCondition);

// The servers that answered within twice the fastest answer, in result order.
ServerEntries PreferredServers(const std::vector<ServerProbeResult>& results);
