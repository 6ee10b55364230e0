/*
 * Replaces whole files, hands out the private temporary folder and fresh folders inside it, and
 * cleans up at exit. Paths arrive as wide text and are narrowed to UTF-8 before a system call;
 * errno carries the reason for a failure, so it is saved around calls that may change it.
 * CreateUniqueTempDirectory builds on GetTempDirectory and registers its folder with
 * RemoveAtNormalExit. That list, shared under its mutex, is worked through once by the exit
 * handler.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "diagnostics/log.h"
#include "encoding/encoding.h"
#include "platform/error_text.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"

namespace {

namespace fs = std::filesystem;

bool Widen(const std::string& text, std::wstring& wide) {
  try {
    wide = UTF8ToWString(text);
    return true;
  } catch (const std::range_error&) {
    errno = EILSEQ;
    return false;
  }
}

std::string FormatGuid(const unsigned char (&bytes)[16]) {
  // 32 hex digits, 4 dashes and 2 braces make 38 characters, plus the final NUL.
  char text[39];
  std::snprintf(text, sizeof(text), "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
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
  // The top two bits become 10, so the fourth group starts with 8, 9, A or B: 0xFF & 0x3F is 0x3F,
  // and | 0x80 gives 0xBF. The line before fixes the first digit of the third group at 4 in the
  // same way.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  guid = FormatGuid(bytes);
  return true;
}

// Device and inode are kept beside the path because the path alone cannot tell whether another
// file has since been renamed into its place.
struct ExitRemoval {
  fs::path path;
  dev_t device;
  ino_t inode;
};

// Left to the end of the process on purpose: the removal runs after the static
// objects it would otherwise have to outlive may be gone.
struct ExitRemovals {
  std::mutex mutex;
  std::vector<ExitRemoval> entries;
};

ExitRemovals& Removals() {
  static ExitRemovals* removals = new ExitRemovals;
  return *removals;
}

void RemoveRegisteredAtExit() {
  ExitRemovals& removals = Removals();
  std::lock_guard<std::mutex> lock(removals.mutex);
  for (const ExitRemoval& entry : removals.entries) {
    struct stat info {};
    // After a second extraction to the same path, the older entry no longer matches the new file's
    // inode and is skipped; the newer entry does the removal.
    if (lstat(entry.path.c_str(), &info) != 0 || info.st_dev != entry.device || info.st_ino != entry.inode) {
      continue;
    }
    std::error_code ignored;
    if (S_ISDIR(info.st_mode)) {
      fs::remove_all(entry.path, ignored);
    } else if (platform::ProcessesRunningFile(entry.path).empty()) {
      fs::remove(entry.path, ignored);
    }
  }
  removals.entries.clear();
}

}  // namespace

bool NarrowPath(const std::wstring& text, std::string& narrow) {
  try {
    narrow = WStringToUTF8(text);
    return true;
  } catch (const std::range_error&) {
    errno = EILSEQ;
    return false;
  }
}

ReplaceStage ReplaceFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // The temporary file must be in the target's own folder, because rename works only within one
  // file system. For "tool" the template is ".tool.XXXXXX", whose last six characters mkostemp
  // fills in place.
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  platform::FileDescriptor file(mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.IsValid()) return ReplaceStage::Create;
  // Closing and unlinking may change errno, so the first error is put back for the caller.
  auto abandon = [&temporary, &file](ReplaceStage stage) {
    const int error = errno;
    file.Reset();
    unlink(temporary.c_str());
    errno = error;
    return stage;
  };
  if (fchmod(file.Get(), mode) != 0) return abandon(ReplaceStage::Create);
  size_t done = 0;
  // A write may take only part of the data: of 10 bytes it may take 4, and the next round then
  // offers the 6 from offset 4. An interrupted write is retried; empty input skips the loop and
  // yields an empty file.
  while (done < bytes.size()) {
    ssize_t wrote = write(file.Get(), bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return abandon(ReplaceStage::Write);
    done += static_cast<size_t>(wrote);
  }
  // The data must reach the disk before the rename, or a system crash could leave the final name
  // on an incomplete file.
  if (fsync(file.Get()) != 0) return abandon(ReplaceStage::Write);
  if (int error = file.Reset()) {
    errno = error;
    return abandon(ReplaceStage::Write);
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) return abandon(ReplaceStage::Create);
  return ReplaceStage::Done;
}

bool WriteFile(const std::wstring& path, const std::string& text) {
  std::string narrowPath;
  if (!NarrowPath(path, narrowPath) || ReplaceFile(narrowPath, text, 0600) != ReplaceStage::Done) {
    // The caller reads errno after this line.
    const int error = errno;
    PostLogMessage(LogSensitivity::Plain, false, L"%s - write file failed (%d): %S: %S", L"WriteFile", error,
                   platform::PathForLog(narrowPath), platform::SystemErrorText(error));
    errno = error;
    return false;
  }
  return true;
}

bool GetShortPath(const std::wstring& path, std::wstring& shortPath) {
  std::string narrowPath;
  struct stat info {};
  if (!NarrowPath(path, narrowPath) || stat(narrowPath.c_str(), &info) != 0) return false;
  shortPath = path;
  return true;
}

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
  // The limit counts wide characters, with the added slash: 246 pass, 247 are refused. The
  // caller's path is still untouched here.
  if (wide.size() > kMaxTempDirectoryLength) {
    errno = ENAMETOOLONG;
    return false;
  }
  path = wide;
  return true;
}

bool CreateUniqueTempDirectory(std::wstring& path) {
  std::wstring folder;
  std::string narrowFolder;
  std::string guid;
  if (!GetTempDirectory(folder) || !NarrowPath(folder, narrowFolder) || !NewGuid(guid)) return false;
  // mkdir fails when the name already exists, so success means that this call made the folder.
  if (mkdir((narrowFolder + guid).c_str(), 0700) != 0) return false;
  RemoveAtNormalExit(narrowFolder + guid);
  path = folder + std::wstring(guid.begin(), guid.end());
  return true;
}

void RemoveAtNormalExit(const std::filesystem::path& path) {
  // The static makes the handler register once, however many paths are added; if that failed,
  // later calls record nothing.
  static const bool registered = std::atexit(RemoveRegisteredAtExit) == 0;
  struct stat info {};
  if (!registered || lstat(path.c_str(), &info) != 0) return;
  ExitRemovals& removals = Removals();
  std::lock_guard<std::mutex> lock(removals.mutex);
  removals.entries.push_back({path, info.st_dev, info.st_ino});
}
