#pragma once
// One running copy of the program per user. The first copy holds a named lock
// for its whole life and listens on a UNIX socket beside the lock file; a later
// copy finds the lock taken, asks the first over the socket to show its window,
// and exits. A holder of the lock that does not listen (the login-time guard,
// or a copy on its way out) is waited for, and the later copy then takes its
// place. The socket lives in the private runtime folder, so only the user's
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
  // it could not listen (the copy then runs alone and later copies find it does
  // not answer).
  int ListenDescriptor() const;
  // The first copy: takes one waiting request off the socket; true when it was
  // "show" from a process of the same user. Never blocks for long.
  bool TakeShowRequest();
  // The first copy, on its way out: later copies no longer reach it, so they
  // wait for the lock instead of handing their request to a copy that will
  // never show a window (a copy started by an upgrade restart among them).
  void StopListening();

  enum class Handover { Shown, BecameFirst, NoAnswer };
  // A later copy, until `patience` runs out: asks the first to show its window
  // (Shown once the request is delivered), and takes the lock as soon as its
  // holder has gone (BecameFirst: this copy now listens in its place). NoAnswer
  // when the lock stayed taken and no copy took the request. A later copy holds
  // the lock's name only for the moment of each attempt, so two of them waiting
  // for the same holder never keep each other out.
  Handover ShowFirstOrTakeOver(std::chrono::milliseconds patience);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
