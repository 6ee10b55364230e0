#pragma once
// One running copy of the program per user. The first copy holds a named lock
// for its whole life and listens on a UNIX socket beside the lock file; a later
// copy finds the lock taken, asks the first over the socket to show its window,
// and exits. The socket lives in the private runtime folder, so only the user's
// own processes can reach it, and the first copy checks the caller's identity
// as well.
//
// Owned by the UI thread; none of the operations may be called from two threads
// at once.

#include <chrono>
#include <memory>
#include <string>

namespace platform {

class SingleInstance {
 public:
  // Opens the lock called `name`. While another copy holds it, tries again after
  // 100, 200 and 300 ms, so that a copy started by an exiting one (an upgrade
  // restart) gets through once the old one has gone. The first copy starts
  // listening at once. Throws std::runtime_error when the private runtime folder
  // or the lock cannot be had.
  explicit SingleInstance(const std::string& name);
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  bool IsFirst() const;

  // The first copy's listening socket, to be watched for readability; -1 when
  // it could not listen (the copy then runs alone and later copies give up).
  int ListenDescriptor() const;
  // The first copy: takes one waiting request off the socket; true when it was
  // "show" from a process of the same user. Never blocks for long.
  bool TakeShowRequest();

  // A later copy: asks the first to show its window, trying for up to `patience`
  // while the first is still starting; true when the request was delivered.
  bool AskFirstToShow(std::chrono::milliseconds patience);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
