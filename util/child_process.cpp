#include "util/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "diagnostics/log.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/shell.h"
#include "platform/sync.h"
#include "encoding/encoding.h"
#include "util/resources.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kConnectSlice(100);
constexpr milliseconds kTerminateWait(5000);
constexpr milliseconds kStopPollStep(10);
constexpr milliseconds kBrowserSpacing(2000);

// UTF-8 for the system; false for text the codec refuses (errno EILSEQ).
bool Narrow(const std::wstring& text, std::string& narrow) {
  try {
    narrow = WStringToUTF8(text);
    return true;
  } catch (const std::range_error&) {
    errno = EILSEQ;
    return false;
  }
}

bool Widen(const std::string& text, std::wstring& wide) {
  try {
    wide = UTF8ToWString(text);
    return true;
  } catch (const std::range_error&) {
    errno = EILSEQ;
    return false;
  }
}

enum class ReplaceStage { Done, Create, Write };

// Writes the bytes to a new file beside `path` and renames it over `path`, so
// that readers (and a program running from the old file) only ever see a whole
// file. errno holds the error when the stage is not Done.
ReplaceStage ReplaceFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  platform::FileDescriptor file(mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.IsValid()) return ReplaceStage::Create;
  auto abandon = [&temporary, &file](ReplaceStage stage) {
    const int error = errno;
    file.Reset();
    unlink(temporary.c_str());
    errno = error;
    return stage;
  };
  if (fchmod(file.Get(), mode) != 0) return abandon(ReplaceStage::Create);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = write(file.Get(), bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return abandon(ReplaceStage::Write);
    done += static_cast<size_t>(wrote);
  }
  if (fsync(file.Get()) != 0) return abandon(ReplaceStage::Write);
  if (int error = file.Reset()) {
    errno = error;
    return abandon(ReplaceStage::Write);
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) return abandon(ReplaceStage::Create);
  return ReplaceStage::Done;
}

// A plain file name: no folder part, nothing that leaves the folder.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool IsWebAddress(const std::string& url) {
  return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
}

std::optional<platform::Process> Launch(const std::vector<std::string>& arguments) {
  platform::SpawnOptions options;
  options.arguments = arguments;
  options.newProcessGroup = false;
  int error = 0;
  auto process = platform::Process::Spawn(options, &error);
  if (!process) errno = error;
  return process;
}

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
    if (Clock::now() >= deadline) return false;
  }
}

enum class ConnectOutcome { Connected, Refused };

// One non-blocking connect, given up to the slice; the rest of the slice is spent
// waiting for the watched child to end, so that a refused port is not hammered.
ConnectOutcome ConnectOnce(int port, Clock::time_point sliceEnd, platform::Process* watched) {
  platform::FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  auto untilSliceEnd = [sliceEnd] {
    auto left = std::chrono::duration_cast<milliseconds>(sliceEnd - Clock::now()).count();
    return static_cast<int>(std::max<milliseconds::rep>(0, left));
  };
  if (socket.IsValid()) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (result == 0) return ConnectOutcome::Connected;
    if (errno == EINPROGRESS) {
      pollfd entry{socket.Get(), POLLOUT, 0};
      if (poll(&entry, 1, untilSliceEnd()) > 0) {
        int error = 0;
        socklen_t length = sizeof(error);
        if (getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
          return ConnectOutcome::Connected;
        }
      }
    }
  }
  const int exitDescriptor = watched != nullptr ? watched->ExitDescriptor() : -1;
  pollfd exitEntry{exitDescriptor, POLLIN, 0};
  poll(&exitEntry, exitDescriptor >= 0 ? 1 : 0, untilSliceEnd());
  return ConnectOutcome::Refused;
}

std::string FormatGuid(const unsigned char (&bytes)[16]) {
  char text[39];
  std::snprintf(text, sizeof(text),
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// False, errno set, when the strong random source fails.
bool NewGuid(std::string& guid) {
  unsigned char bytes[16];
  try {
    std::memcpy(bytes, platform::StrongRandomBytes(sizeof(bytes)).data(), sizeof(bytes));
  } catch (const std::system_error& failure) {
    errno = failure.code().value();
    return false;
  }
  // A random (version 4, variant 1) GUID.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  guid = FormatGuid(bytes);
  return true;
}

}  // namespace

bool GetTempDirectory(std::wstring& path) {
  auto folder = platform::PrivateTempDirectory();
  if (!folder) {
    errno = EACCES;
    return false;
  }
  std::string text = folder->string();
  if (text.empty() || text.back() != '/') text += '/';
  std::wstring wide;
  if (!Widen(text, wide)) return false;
  if (wide.size() > kMaxTempDirectoryLength) {
    errno = ENAMETOOLONG;
    return false;
  }
  path = wide;
  return true;
}

bool ExtractExecutable(int resourceNumber, const std::wstring& fileName, bool useLockedCopy,
                       std::wstring& path) {
  std::string_view bytes;
  if (!GetResourceBytes(resourceNumber, bytes)) {
    PostLogMessage(LogSensitivity::Plain, false, L"ExtractExecutable - GetResourceBytes failed (%d)",
                   ENOENT);
    return false;
  }
  std::wstring folder;
  if (!GetTempDirectory(folder)) {
    PostLogMessage(LogSensitivity::Plain, false, L"ExtractExecutable - GetTempPath failed (%d)", errno);
    return false;
  }
  std::string narrowFolder;
  std::string narrowName;
  if (!Narrow(folder, narrowFolder) || !Narrow(fileName, narrowName) || !IsPlainFileName(narrowName)) {
    PostLogMessage(LogSensitivity::Plain, false, L"ExtractExecutable - PathCombine failed (%d)", EINVAL);
    return false;
  }
  const fs::path destination = fs::path(narrowFolder) / narrowName;

  if (!platform::ProcessesRunningFile(destination).empty()) {
    if (useLockedCopy) {
      path = folder + fileName;
      return true;
    }
    TerminateProcessByName(fileName);
    if (!platform::ProcessesRunningFile(destination).empty()) {
      PostLogMessage(LogSensitivity::Plain, false, L"ExtractExecutable - CreateFile failed (%d)", ETXTBSY);
      return false;
    }
  }
  switch (ReplaceFile(destination, bytes, 0700)) {
    case ReplaceStage::Create:
      PostLogMessage(LogSensitivity::Plain, false, L"ExtractExecutable - CreateFile failed (%d)", errno);
      return false;
    case ReplaceStage::Write:
      PostLogMessage(LogSensitivity::Plain, false,
                     L"ExtractExecutable - WriteFile/FlushFileBuffers failed (%d)", errno);
      return false;
    case ReplaceStage::Done:
      break;
  }
  path = folder + fileName;
  return true;
}

void TerminateProcessByName(const std::wstring& executableName) {
  std::string name;
  if (!Narrow(executableName, name)) return;
  for (const auto& process : platform::ListUserProcesses()) {
    if (strcasecmp(process.executable.filename().c_str(), name.c_str()) != 0) continue;
    int error = platform::KillUserProcess(process.id, process.executable, kTerminateWait);
    if (error == 0 || error == ESRCH) continue;
    PostLogMessage(LogSensitivity::Plain, false, L"TerminateProcess failed for process with name %s",
                   executableName);
    PostLogMessage(LogSensitivity::Plain, false, L"Please terminate this process manually");
  }
}

void StopProcess(platform::Process& process, milliseconds breakGrace,
                 const std::function<void()>& whileWaiting) {
  if (process.HasExited()) return;
  if (process.SendBreak() == 0 && AwaitExit(process, breakGrace, whileWaiting)) return;
  const int error = process.Terminate();
  if ((error != 0 && !process.HasExited()) || !process.WaitForExit(kTerminateWait)) {
    PostLogMessage(LogSensitivity::Plain, false, L"TerminateProcess failed for process with PID %d",
                   process.Id());
  }
}

bool CreateSubprocessPipes(SubprocessPipes& pipes) {
  auto fail = [&pipes](int line, const wchar_t* format, int error) {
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

int WaitForConnectability(int port, int timeoutMs, platform::Process* watchedProcess,
                          StopCondition stopCondition) {
  if (port <= 0 || port > 65535) return kConnectInvalidPort;
  const auto deadline = Clock::now() + milliseconds(std::max(timeoutMs, 0));
  while (Clock::now() < deadline) {
    const auto sliceEnd = std::min(Clock::now() + kConnectSlice, deadline);
    if (ConnectOnce(port, sliceEnd, watchedProcess) == ConnectOutcome::Connected) return 0;
    if (watchedProcess != nullptr && watchedProcess->HasExited()) return kConnectWatchedProcessEnded;
    if (stopCondition.signal != nullptr && stopCondition.signal->CheckSignal(stopCondition.reasons) != 0) {
      return kConnectStopped;
    }
  }
  return kConnectTimedOut;
}

bool TestForOpenPort(int& port, int range, StopCondition stopCondition) {
  const long long limit = static_cast<long long>(port) + range;
  do {
    if (port >= 1 && port <= 65535) {
      if (WaitForConnectability(port, static_cast<int>(kConnectSlice.count()), nullptr, stopCondition) != 0) {
        return true;
      }
      PostLogMessage(LogSensitivity::Plain, false, L"Localhost port %d is already in use.", port);
    }
    ++port;
  } while (port <= limit);
  return false;
}

bool WriteFile(const std::wstring& path, const std::string& text) {
  std::string narrowPath;
  if (!Narrow(path, narrowPath) || ReplaceFile(narrowPath, text, 0600) != ReplaceStage::Done) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s - write file failed (%d)", L"WriteFile", errno);
    return false;
  }
  return true;
}

bool GetShortPath(const std::wstring& path, std::wstring& shortPath) {
  std::string narrowPath;
  struct stat info {};
  if (!Narrow(path, narrowPath) || stat(narrowPath.c_str(), &info) != 0) return false;
  shortPath = path;
  return true;
}

bool CreateUniqueTempDirectory(std::wstring& path) {
  std::wstring folder;
  std::string narrowFolder;
  std::string guid;
  if (!GetTempDirectory(folder) || !Narrow(folder, narrowFolder) || !NewGuid(guid)) return false;
  if (mkdir((narrowFolder + guid).c_str(), 0700) != 0) return false;
  path = folder + std::wstring(guid.begin(), guid.end());
  return true;
}

std::optional<platform::Process> LaunchApplication(const std::vector<std::wstring>& commandLine) {
  std::vector<std::string> arguments;
  for (const auto& argument : commandLine) {
    std::string narrow;
    if (!Narrow(argument, narrow)) return std::nullopt;
    arguments.push_back(narrow);
  }
  return Launch(arguments);
}

void OpenBrowser(const std::vector<std::wstring>& urls) {
  std::vector<std::string> pages;
  for (const auto& url : urls) {
    std::string narrow;
    // An address that is not a web page could name a program or file for the
    // desktop to run, or pass for an option of the browser.
    if (!Narrow(url, narrow) || !IsWebAddress(narrow)) {
      PostLogMessage(LogSensitivity::Plain, true, L"%s: not an http or https address; not opened",
                     L"OpenBrowser");
      continue;
    }
    pages.push_back(narrow);
  }
  if (pages.empty()) return;
  bool firstConsumed = false;
  auto browser = Launch(platform::DefaultBrowserCommand(pages[0], firstConsumed));
  if (!browser) PostLogMessage(LogSensitivity::Plain, true, L"LaunchApplication failed");
  for (size_t next = firstConsumed ? 1 : 0; next < pages.size(); ++next) {
    platform::Sleep(kBrowserSpacing);
    if (int error = platform::OpenUrlWithDesktop(pages[next])) {
      PostLogMessage(LogSensitivity::Plain, false, L"ShellExecute failed (%d)", error);
    }
  }
}
