#pragma once
// Files and folders of the client: whole-file replacement, the private temporary
// folder and fresh folders inside it.
//
// Free functions that may be called from any thread; only RemoveAtNormalExit
// keeps state (its list, under a lock of its own). Failures are a false result
// (with errno set) and, where said, one log line.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

// The longest temporary folder path (with its final slash) that is accepted, so
// that a folder plus a helper's file name stays within what callers allow for.
inline constexpr size_t kMaxTempDirectoryLength = 246;

// UTF-8 for the system; false for text the codec refuses (errno EILSEQ).
bool NarrowPath(const std::wstring& text, std::string& narrow);

// How far ReplaceFile got when it failed.
enum class ReplaceStage { Done, Create, Write };

// Writes the bytes to a new file of that mode beside `path` and renames it over
// `path`, so that readers (and a program running from the old file) only ever see
// a whole file. errno holds the error when the stage is not Done.
ReplaceStage ReplaceFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Replaces the file with the text (new files are 0600, since secrets are written
// through here); logs a failure, with errno kept for the caller.
bool WriteFile(const std::wstring& path, const std::string& text);

// There are no short paths here: the path itself, when it exists.
bool GetShortPath(const std::wstring& path, std::wstring& shortPath);

// The private temporary folder, with a final slash; false when it cannot be made
// private or its path is longer than kMaxTempDirectoryLength.
bool GetTempDirectory(std::wstring& path);

// A new folder in the temporary folder named by a fresh GUID in registry form
// ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"); false if it cannot be created.
// It is removed, with what it holds, when the process exits normally.
bool CreateUniqueTempDirectory(std::wstring& path);

// Removes the file, or the folder with what it holds, when the process exits
// normally (returns from main or calls exit), unless another file has taken its
// place since (a later copy of the client may have written its own) or a
// process still runs it. A crash leaves it behind, and whoever writes there next
// replaces it.
void RemoveAtNormalExit(const std::filesystem::path& path);
