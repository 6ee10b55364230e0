#pragma once
// Self-upgrade: when a handshake offers a newer version, the signed upgrade
// package is downloaded from cloud storage on a thread of its own, its program
// file is written over the running one (the old file kept beside it with
// ".orig" appended), and the next turn of the server loop starts the new program.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "config/build_values.h"
#include "downloads/download_host.h"
#include "downloads/storage_endpoint.h"
#include "net/https_request.h"
#include "encoding/encoding.h"

struct UpgradeDownloadOptions {
  // Its HTTPS proxy of the client's own settings is the running connection's.
  HTTPSRequestEnvironment environment;
  StorageEndpoint storage = BuildStorageEndpoint();
  std::wstring requestPath = UTF8ToWString(UPGRADE_FETCH_PATH);
  std::string signingKey = UPGRADE_SIGNING_KEY;
};

// True when the gzip package is genuine for the key; `executable` then holds its
// payload decoded from Base64, empty when the payload is not Base64. False (the
// reason logged) leaves `executable` empty. Also the check of upgrades that the
// tunnel-core program downloads. May be called from any thread.
bool UnpackUpgradePackage(std::string_view package, std::string& executable,
                          std::string_view signingKey = UPGRADE_SIGNING_KEY);

// The manager's upgradeDownload: the whole upgrade thread, which hands a genuine
// program to the host's PaveUpgrade. A stop or exit ends it silently.
DownloadService UpgradeDownloadService(UpgradeDownloadOptions options = {});

// Writes the bytes over the program file at `executable`, first keeping the
// current file as `executable` + ".orig" (replacing an older one). The new file
// gets the old one's permissions and is written and flushed under a temporary
// name in the same folder, then renamed into place, so the program file is never
// missing or half-written. False, with one log line, when it was not written; the
// program file is then the old one. Called under the manager's mutex.
bool PaveUpgradeOver(const std::filesystem::path& executable, const std::string& bytes);

// The manager's writeUpgrade and relaunchProgram for the program file at
// `executable`, which the program takes at start-up: once the running file has
// been kept as ".orig", the system names that file as the running executable.
std::function<bool(const std::string&)> WriteUpgradeService(std::filesystem::path executable);
std::function<bool()> RelaunchProgramService(std::filesystem::path executable);
