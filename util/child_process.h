#pragma once
// The helpers for the programs the client carries and runs: extracting them to
// the private temporary folder, their pipes, stopping them, waiting for a local
// port, writing files, temporary folders, and opening pages in the browser.
//
// All are free functions that keep no shared state and may be called from any
// thread. Failures are a false or empty result plus one log line; "the last
// error" is errno. Several block (the waits, OpenBrowser), so callers run them on
// worker threads.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "threads/stop_signal.h"
#include "platform/process.h"

// Results of WaitForConnectability besides 0 (connected).
inline constexpr int kConnectWatchedProcessEnded = 591;
inline constexpr int kConnectStopped = 995;
inline constexpr int kConnectTimedOut = 258;
inline constexpr int kConnectInvalidPort = 1796;

// The longest temporary folder path (with its final slash) that is accepted, so
// that a folder plus a helper's file name stays within what callers allow for.
inline constexpr size_t kMaxTempDirectoryLength = 246;

// Writes the resource to the private temporary folder under the file name, mode
// 0700, and gives its full path. The file is written beside its place and renamed
// into it, so a copy that is running is never overwritten in place. When a
// running process executes the file now there: with useLockedCopy that copy is
// reused as it is; without, the processes of that name are terminated first.
bool ExtractExecutable(int resourceNumber, const std::wstring& fileName, bool useLockedCopy,
                       std::wstring& path);

// Kills every process of this user whose program file has this name (without
// regard to ASCII case) and waits up to 5000 ms for each to end.
void TerminateProcessByName(const std::wstring& executableName);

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
  platform::FileDescriptor outputRead;   // the parent reads the child's output here
  platform::FileDescriptor inputWrite;   // the parent writes the child's input here
  platform::FileDescriptor childInput;
  platform::FileDescriptor childOutput;
  platform::FileDescriptor childError;
};
bool CreateSubprocessPipes(SubprocessPipes& pipes);

// Tries to connect to 127.0.0.1 on the port, once every 100 ms, until it works (0),
// the watched child ends (591), the stop condition reports a stop (995) or the
// time-out passes (258). Port 0 (or one outside 1 to 65535) gives 1796 at once.
int WaitForConnectability(int port, int timeoutMs, platform::Process* watchedProcess,
                          StopCondition stopCondition);

// From port up to port + range, finds the first port on which nothing accepts a
// connection within 100 ms and leaves it in port; false when every one is taken.
bool TestForOpenPort(int& port, int range, StopCondition stopCondition);

// Replaces the file with the text (through a new file renamed into place; new
// files are 0600, since secrets are written through here).
bool WriteFile(const std::wstring& path, const std::string& text);

// There are no short paths here: the path itself, when it exists.
bool GetShortPath(const std::wstring& path, std::wstring& shortPath);

// The private temporary folder, with a final slash; false when it cannot be made
// private or its path is longer than kMaxTempDirectoryLength.
bool GetTempDirectory(std::wstring& path);

// A new folder in the temporary folder named by a fresh GUID in registry form
// ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"); false if it cannot be created.
bool CreateUniqueTempDirectory(std::wstring& path);

// Starts a program from its argument vector (never through a shell), in a session
// of its own, so that the terminal the client was started from does not end it
// with the client; none on failure.
std::optional<platform::Process> LaunchApplication(const std::vector<std::wstring>& commandLine);

// Opens the pages: the first in the default browser (its command with the URL as
// one argument), the others through the desktop's opener about 2 seconds apart.
// Only http and https addresses are opened; others are logged and skipped.
void OpenBrowser(const std::vector<std::wstring>& urls);
