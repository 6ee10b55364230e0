#pragma once
// The thread that plays one part in an object ("the main thread", "the server
// loop"), recorded so that the calls reserved to that part can assert where they
// run:
//   assert(serverLoop_.IsCurrent());
// A call from the wrong thread then aborts a debug build at the call rather than
// racing for unguarded state. Release builds compile the asserts away; what is
// left is one store each time a thread takes the part.

#include <atomic>
#include <thread>

namespace platform {

// May be used from any thread.
class ThreadRole {
 public:
  ThreadRole() = default;
  ThreadRole(const ThreadRole&) = delete;
  ThreadRole& operator=(const ThreadRole&) = delete;

  // Gives the part to the calling thread, in place of any earlier one.
  void BindToCurrentThread() { owner_ = std::this_thread::get_id(); }
  // False until a thread has taken the part.
  bool IsCurrent() const { return owner_.load() == std::this_thread::get_id(); }

 private:
  std::atomic<std::thread::id> owner_{};
};

}  // namespace platform
