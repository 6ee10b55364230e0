#pragma once
// The child processes the client runs: their pipes, and stopping them.
//
// Free functions that keep no shared state and may be called from any thread.
// Failures are a false result plus one log line. StopProcess blocks, so callers
// run it on worker threads.

#include <chrono>
#include <functional>

#include "platform/process.h"

// Stops a child started as a process-group leader: a break (SIGINT to its group),
// up to breakGrace to end, then termination and up to 5000 ms to end. While the
// break is given time, whileWaiting (when set) runs every 10 ms and once more
// when the child has ended, for example to drain the child's output so that it
// never blocks writing its last lines and none of them is lost.
void StopProcess(platform::Process& process,
                 std::chrono::milliseconds breakGrace = std::chrono::milliseconds(100),
                 const std::function<void()>& whileWaiting = {});

// The descriptors for a child's standard streams. The child's output and error
// are the same pipe; every descriptor is closed on exec, so a child receives only
// the ones it is started with. After starting the child, the parent closes the
// three child descriptors.
struct SubprocessPipes {
  platform::FileDescriptor outputRead;  // the parent reads the child's output here
  platform::FileDescriptor inputWrite;  // the parent writes the child's input here
  platform::FileDescriptor childInput;
  platform::FileDescriptor childOutput;
  platform::FileDescriptor childError;
};
bool CreateSubprocessPipes(SubprocessPipes& pipes);
