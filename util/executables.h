#pragma once
// The programs the client carries: extracting them from its resources to the
// private temporary folder, and ending stray copies of them.
//
// Free functions that may be called from any thread; failures are a false result
// plus one log line.

#include <string>

// Writes the resource to the private temporary folder under the file name, mode
// 0700, and gives its full path. The file is written beside its place and renamed
// into it, so a copy that is running is never overwritten in place. When a
// running process executes the file now there: with useLockedCopy that copy is
// reused as it is; without, the processes of that name are terminated first.
// A file written here is removed when the process exits normally.
bool ExtractExecutable(int resourceNumber, const std::wstring& fileName, bool useLockedCopy,
                       std::wstring& path);

// Kills every process of this user whose program file has this name (without
// regard to ASCII case) and waits up to 5000 ms for each to end.
void TerminateProcessByName(const std::wstring& executableName);
