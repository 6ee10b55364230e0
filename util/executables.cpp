/*
 * Puts a program carried in the resources onto disk and ends running copies that stand in the way.
 * ExtractExecutable goes from resource bytes to private folder to checked name, then asks whether
 * a process runs the file now there; the answer decides between reuse, termination and replacement
 * through ReplaceFile. The caller's path is set only when the result is true.
 */
#include "util/executables.h"

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "diagnostics/log.h"
#include "platform/error_text.h"
#include "platform/process.h"
#include "util/files.h"
#include "util/resources.h"

namespace {

namespace fs = std::filesystem;

// The line of the format with the error number, then the file and the error in
// words.
void LogFileFailure(const wchar_t* format, int error, const fs::path& where) {
  PostLogMessage(LogSensitivity::Plain, false, std::wstring(format) + L": %S: %S", error,
                 platform::PathForLog(where), platform::SystemErrorText(error));
}

constexpr std::chrono::milliseconds kTerminateWait(5000);

// A plain file name: no folder part, nothing that leaves the folder.
bool IsPlainFileName(const std::string& name) {
  // A slash would lead out of the folder, and a NUL would cut the name short in C calls that
  // receive it: "a/b" and ".." are refused, "a..b" passes.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

bool ExtractExecutable(int resourceNumber, const std::wstring& fileName, bool useLockedCopy,
                       std::wstring& path) {
  std::string_view bytes;
  if (!GetResourceBytes(resourceNumber, bytes)) {
    PostLogMessage(LogSensitivity::Plain, false, L"ExtractExecutable - GetResourceBytes failed (%d)", ENOENT);
    return false;
  }
  std::wstring folder;
  if (!GetTempDirectory(folder)) {
    const int error = errno;
    PostLogMessage(LogSensitivity::Plain, false, L"ExtractExecutable - GetTempPath failed (%d): %S", error,
                   platform::SystemErrorText(error));
    return false;
  }
  std::string narrowFolder;
  std::string narrowName;
  if (!NarrowPath(folder, narrowFolder) || !NarrowPath(fileName, narrowName) ||
      !IsPlainFileName(narrowName)) {
    PostLogMessage(LogSensitivity::Plain, false, L"ExtractExecutable - PathCombine failed (%d)", EINVAL);
    return false;
  }
  const fs::path destination = fs::path(narrowFolder) / narrowName;

  if (!platform::ProcessesRunningFile(destination).empty()) {
    if (useLockedCopy) {
      // Reuse returns before anything is written or registered, so this call does not schedule the
      // running copy for removal at exit.
      path = folder + fileName;
      return true;
    }
    // This goes by name alone, so the user's processes of that name started from other folders end
    // too. It reports no result, hence the second look at the file below.
    TerminateProcessByName(fileName);
    if (!platform::ProcessesRunningFile(destination).empty()) {
      LogFileFailure(L"ExtractExecutable - CreateFile failed (%d)", ETXTBSY, destination);
      return false;
    }
  }
  const ReplaceStage written = ReplaceFile(destination, bytes, 0700);
  // Taken at once, since releasing the pages may change errno before the switch logs it.
  const int error = errno;
  // The program is read again only at the next extraction.
  ReleaseResourcePages(bytes);
  switch (written) {
    case ReplaceStage::Create:
      LogFileFailure(L"ExtractExecutable - CreateFile failed (%d)", error, destination);
      return false;
    case ReplaceStage::Write:
      LogFileFailure(L"ExtractExecutable - WriteFile/FlushFileBuffers failed (%d)", error, destination);
      return false;
    case ReplaceStage::Done:
      break;
  }
  // The next start writes its own copy, so a clean exit leaves none behind.
  RemoveAtNormalExit(destination);
  path = folder + fileName;
  return true;
}

void TerminateProcessByName(const std::wstring& executableName) {
  std::string name;
  if (!NarrowPath(executableName, name)) return;
  for (const auto& process : platform::ListUserProcesses()) {
    if (strcasecmp(process.executable.filename().c_str(), name.c_str()) != 0) continue;
    int error = platform::KillUserProcess(process.id, process.executable, kTerminateWait);
    // ESRCH means the process was already gone, which is the wanted result; after other errors the
    // loop still goes on to the next process.
    if (error == 0 || error == ESRCH) continue;
    PostLogMessage(LogSensitivity::Plain, false, L"TerminateProcess failed for process with name %s",
                   executableName);
    PostLogMessage(LogSensitivity::Plain, false, L"Please terminate this process manually");
  }
}
