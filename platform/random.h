#pragma once
// Random bytes from the system's cryptographically strong source, for what must
// not be guessed (session IDs, GUIDs of private folders, padding). Choices that
// need no strength use the per-thread generator of threads/thread_random.h.

#include <cstddef>
#include <string>

namespace platform {

// `count` strong random bytes; waits only while the system has not yet gathered
// enough entropy since it started. Throws std::system_error when the source
// fails. May be called from any thread.
std::string StrongRandomBytes(size_t count);

}  // namespace platform
