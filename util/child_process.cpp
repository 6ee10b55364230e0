/*
 * Stops a child in two stages, a break and then termination, and builds the pipes for its standard
 * streams. Each stage has its own time limit, and only a child that outlasts both, or cannot be
 * terminated, is logged.
 */
#include "util/child_process.h"

#include "diagnostics/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kTerminateWait(5000);
constexpr milliseconds kStopPollStep(10);

bool AwaitExit(platform::Process& process, milliseconds grace, const std::function<void()>& whileWaiting) {
  if (!whileWaiting) return process.WaitForExit(grace);
  const auto deadline = Clock::now() + grace;
  for (;;) {
    whileWaiting();
    if (process.WaitForExit(kStopPollStep)) {
      // What the child wrote just before it ended is still to be taken.
      whileWaiting();
      return true;
    }
    // Checked after the poll, so even a zero grace gives the child one 10 ms wait. Time spent in
    // whileWaiting counts against the grace.
    if (Clock::now() >= deadline) return false;
  }
}

}  // namespace

void StopProcess(platform::Process& process, milliseconds breakGrace,
                 const std::function<void()>& whileWaiting) {
  if (process.HasExited()) return;
  // When the break cannot be sent, the grace is skipped and termination follows at once.
  if (process.SendBreak() == 0 && AwaitExit(process, breakGrace, whileWaiting)) return;
  const int error = process.Terminate();
  // An error from Terminate does not count if the child has ended meanwhile; if it still runs, the
  // 5000 ms wait is skipped.
  if ((error != 0 && !process.HasExited()) || !process.WaitForExit(kTerminateWait)) {
    PostLogMessage(LogSensitivity::Plain, false, L"TerminateProcess failed for process with PID %d",
                   process.Id());
  }
}

bool CreateSubprocessPipes(SubprocessPipes& pipes) {
  auto fail = [&pipes](int line, const wchar_t* format, int error) {
    // Resetting the whole set keeps the caller from seeing a half-filled one.
    pipes = SubprocessPipes{};
    PostLogMessage(LogSensitivity::Plain, false, format, L"CreateSubprocessPipes", line, error);
    return false;
  };
  if (int error = platform::CreatePipe(pipes.outputRead, pipes.childOutput)) {
    return fail(471, L"%s:%d - CreatePipe failed (%d)", error);
  }
  if (int error = platform::DuplicateDescriptor(pipes.childOutput, pipes.childError)) {
    return fail(490, L"%s:%d - DuplicateHandle failed (%d)", error);
  }
  if (int error = platform::CreatePipe(pipes.childInput, pipes.inputWrite)) {
    return fail(542, L"%s:%d - CreatePipe failed (%d)", error);
  }
  return true;
}
