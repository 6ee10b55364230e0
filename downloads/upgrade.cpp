/*
 * Downloads a signed upgrade package, checks it, and replaces a program file on disk.
 * DownloadUpgrade passes the unpacked program to the host, while PaveUpgradeOver does the writing
 * in a fixed order: keep the old file, fill and flush a temporary one, rename it over the program,
 * flush the folder. A failing step before that last flush throws UpgradeFailure, which
 * PaveUpgradeOver turns into a log line and false.
 */
#include "downloads/upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "threads/stop_signal.h"
#include "crypto/signed_data.h"
#include "crypto/upgrade_package.h"
#include "diagnostics/log.h"
#include "platform/process.h"

namespace {

constexpr const wchar_t* kThreadContext = L"ConnectionManager::ConnectionManagerUpgradeThread";

// One failed step of writing the upgrade: its log text and the system error.
struct UpgradeFailure {
  // Points at a string literal, so it stays valid while the exception travels.
  const wchar_t* text;
  int error;
};

// The default argument is evaluated at each call, so it picks up errno as the failed system call
// left it. Where another call comes in between, the caller passes a saved value instead.
[[noreturn]] void Fail(const wchar_t* text, int error = errno) { throw UpgradeFailure{text, error}; }

// Keeps the running program as P.orig without moving it away, so that P exists
// throughout; a file system without hard links gets a copy. Returns the
// program's permissions.
mode_t KeepOriginal(const std::filesystem::path& executable) {
  const std::filesystem::path original = executable.string() + ".orig";
  // link() refuses an existing target, so the copy kept by an earlier upgrade has to go first. On
  // a first upgrade there is none, which is ENOENT.
  if (unlink(original.c_str()) != 0 && errno != ENOENT) Fail(L"Upgrade - DeleteFile failed");
  if (link(executable.c_str(), original.c_str()) != 0) {
    // Saved because the copy below may change errno.
    const int linkError = errno;
    if (linkError != EPERM && linkError != EMLINK && linkError != EOPNOTSUPP) {
      Fail(L"Upgrade - MoveFile failed", linkError);
    }
    std::error_code copyError;
    if (!std::filesystem::copy_file(executable, original, copyError)) {
      // Removes what a broken copy may have left behind. The error reported is the one from
      // link(); copyError is reused here only to select the overload that does not throw.
      std::filesystem::remove(original, copyError);
      Fail(L"Upgrade - MoveFile failed", linkError);
    }
  }
  struct stat status {};
  if (stat(original.c_str(), &status) != 0) Fail(L"Upgrade - MoveFile failed");
  // Keeps the read, write and execute bits and drops set-user-ID, set-group-ID and sticky.
  return status.st_mode & 0777;
}

// A new file beside the program, removed again unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& beside) {
    // The temporary name extends the program's own path, so both lie in the same folder and the
    // later rename does not have to cross file systems.
    std::string name = beside.string() + ".new-XXXXXX";
    // mkostemp writes the chosen name over the X characters, which is why name is a modifiable
    // string. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) Fail(L"Upgrade - CreateFile failed");
    path_ = name;
  }
  // A copy would close the same descriptor and remove the same file a second time.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Also runs when a later step throws, so a failed upgrade leaves no temporary file unless unlink
  // itself fails.
  ~TemporaryFile() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }

  // mkostemp creates the file for its owner to read and write only; without this the new program
  // could not be executed.
  void SetMode(mode_t mode) {
    if (fchmod(fd_, mode) != 0) Fail(L"Upgrade - CreateFile failed");
  }

  void WriteAll(const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
      // write() may take only part of the bytes, so the loop continues from where it stopped.
      const ssize_t result = write(fd_, bytes.data() + written, bytes.size() - written);
      if (result < 0 && errno == EINTR) continue;
      // A result of 0 sets no errno, so EIO stands in for it.
      if (result <= 0) Fail(L"Upgrade - WriteFile failed", result < 0 ? errno : EIO);
      written += static_cast<size_t>(result);
    }
  }

  void Flush() {
    // Has to come before the rename; otherwise a crash could leave the program's name on a file
    // whose contents never reached the disk.
    if (fsync(fd_) != 0) Fail(L"Upgrade - FlushFileBuffers failed");
    const int fd = fd_;
    // Given up before close() is called, so that the destructor does not close it again even when
    // close() reports an error.
    fd_ = -1;
    if (close(fd) != 0) Fail(L"Upgrade - FlushFileBuffers failed");
  }

  void RenameTo(const std::filesystem::path& target) {
    if (rename(path_.c_str(), target.c_str()) != 0) Fail(L"Upgrade - MoveFile failed");
    // An empty path tells the destructor that there is nothing left to remove.
    path_.clear();
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// The renames reach the disk with the folder's own entry.
void FlushFolder(const std::filesystem::path& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failures here are ignored, since the new program is already in place under its final name.
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

void DownloadUpgrade(const UpgradeDownloadOptions& options, IDownloadHost& host) {
  // The connection is up, so the download goes through it.
  const StopCondition stopCondition{&GlobalStopSignal::Shared(), StopReason::All};
  std::string package;
  // A larger download cannot pass the package check: the check's limit is on the
  // unpacked JSON text, and packing makes such text smaller.
  HTTPSRequestEnvironment environment = options.environment;
  environment.maxResponseBytes = kSignedDataPackageMaxSize;
  HTTPSRequest request(environment);
  // A failed request and an empty body both end the attempt without a log line from this function.
  if (!request.MakeRequest(options.storage.host, options.storage.port, options.storage.certificate,
                           options.requestPath, package, stopCondition, true, true) ||
      package.empty()) {
    return;
  }
  PostLogMessage(LogSensitivity::Plain, false, L"Download complete");
  std::string executable;
  if (!UnpackUpgradePackage(package, executable, options.signingKey)) {
    PostLogMessage(LogSensitivity::Plain, false,
                   L"Upgrade package verification failed! Please report this error.");
    return;
  }
  // A genuine package whose payload is not Base64 gives an empty program, which must not replace
  // the working one.
  if (!executable.empty()) host.PaveUpgrade(executable);
}

}  // namespace

DownloadService UpgradeDownloadService(UpgradeDownloadOptions options) {
  // Copies of the returned function share this one constant set of options.
  auto shared = std::make_shared<const UpgradeDownloadOptions>(std::move(options));
  return [shared](IDownloadHost& host) {
    PostLogMessage(LogSensitivity::Plain, true, L"%s: enter", kThreadContext);
    PostLogMessage(LogSensitivity::Plain, false, L"Downloading new version...");
    try {
      DownloadUpgrade(*shared, host);
    } catch (const StopSignal::StopException&) {
      // The user stopped or the program exits: nobody waits for the upgrade.
    }
    PostLogMessage(LogSensitivity::Plain, true, L"%s: exiting thread", kThreadContext);
  };
}

bool PaveUpgradeOver(const std::filesystem::path& executable, const std::string& bytes) {
  if (executable.empty()) return false;
  try {
    const mode_t mode = KeepOriginal(executable);
    // Declared inside the try block, so its destructor has run before the failure is logged.
    TemporaryFile file(executable);
    file.SetMode(mode);
    file.WriteAll(bytes);
    file.Flush();
    file.RenameTo(executable);
  } catch (const UpgradeFailure& failure) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s (%d)", failure.text, failure.error);
    return false;
  }
  FlushFolder(executable.parent_path());
  return true;
}

std::function<bool(const std::string&)> WriteUpgradeService(std::filesystem::path executable) {
  return [executable = std::move(executable)](const std::string& bytes) {
    return PaveUpgradeOver(executable, bytes);
  };
}

std::function<bool()> RelaunchProgramService(std::filesystem::path executable) {
  return [executable = std::move(executable)] {
    if (executable.empty()) return false;
    platform::SpawnOptions options;
    // The program's own path is the only argument, so the new process gets none of the current
    // one's options from here.
    options.arguments = {executable.string()};
    int error = 0;
    if (platform::Process::Spawn(options, &error)) return true;
    PostLogMessage(LogSensitivity::Plain, false, L"Upgrade - starting the new version failed (%d)", error);
    return false;
  };
}
