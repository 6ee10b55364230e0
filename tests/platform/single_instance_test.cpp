#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/named_mutex.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kName[] = "Global\\{single-instance-test}";
using Handover = platform::SingleInstance::Handover;

bool Readable(int fd, std::chrono::milliseconds within) {
  pollfd watched{fd, POLLIN, 0};
  return poll(&watched, 1, static_cast<int>(within.count())) > 0;
}

// The socket files in the runtime folder.
std::vector<fs::path> SocketFiles() {
  std::vector<fs::path> sockets;
  for (const auto& entry : fs::directory_iterator(*platform::PrivateRuntimeDirectory())) {
    if (entry.is_socket()) sockets.push_back(entry.path());
  }
  return sockets;
}

// A UNIX socket at the file, connected (or else bound, and closed, as a dead
// copy leaves it). The folder's path may be too long for a socket address, so
// the address names the file from inside the folder.
int SocketAt(const fs::path& file, bool connectToIt) {
  const fs::path saved = fs::current_path();
  fs::current_path(file.parent_path());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  file.filename().string().copy(address.sun_path, sizeof address.sun_path - 1);
  const int rc = connectToIt ? connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)
                             : bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  fs::current_path(saved);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  if (!connectToIt) {
    close(fd);
    return 0;
  }
  return fd;
}

TEST(SingleInstanceTest, ALaterCopyAsksTheFirstToShowItself) {
  platform::SingleInstance first(kName);
  ASSERT_TRUE(first.IsFirst());
  ASSERT_GE(first.ListenDescriptor(), 0);

  platform::SingleInstance second(kName);
  EXPECT_FALSE(second.IsFirst());
  EXPECT_EQ(second.ListenDescriptor(), -1);
  EXPECT_EQ(second.ShowFirstOrTakeOver(2s), Handover::Shown);

  ASSERT_TRUE(Readable(first.ListenDescriptor(), 5s));
  EXPECT_TRUE(first.TakeShowRequest());
  // Nothing else is waiting, and taking returns at once.
  EXPECT_FALSE(first.TakeShowRequest());
}

TEST(SingleInstanceTest, ACallerThatSaysSomethingElseIsNoShowRequest) {
  platform::SingleInstance first(kName);
  ASSERT_EQ(SocketFiles().size(), 1u);
  const int caller = SocketAt(SocketFiles().front(), true);
  ASSERT_GE(caller, 0);
  ASSERT_EQ(write(caller, "quit\n", 5), 5);
  ASSERT_TRUE(Readable(first.ListenDescriptor(), 5s));
  EXPECT_FALSE(first.TakeShowRequest());
  close(caller);
}

TEST(SingleInstanceTest, TheFirstCopyAfterAKilledOneListensInItsPlace) {
  fs::path socketFile;
  {
    platform::SingleInstance first(kName);
    ASSERT_EQ(SocketFiles().size(), 1u);
    socketFile = SocketFiles().front();
  }
  // The socket goes with its copy; a killed copy leaves it behind, with no listener.
  ASSERT_TRUE(SocketFiles().empty());
  ASSERT_EQ(SocketAt(socketFile, false), 0);
  ASSERT_EQ(SocketAt(socketFile, true), -1);

  platform::SingleInstance next(kName);
  ASSERT_TRUE(next.IsFirst());
  ASSERT_GE(next.ListenDescriptor(), 0);
  platform::SingleInstance later(kName);
  EXPECT_EQ(later.ShowFirstOrTakeOver(2s), Handover::Shown);
  ASSERT_TRUE(Readable(next.ListenDescriptor(), 5s));
  EXPECT_TRUE(next.TakeShowRequest());
}

TEST(SingleInstanceTest, ALaterCopyGivesUpWhenNoOneListens) {
  platform::SingleInstance first(kName);
  // The first copy's socket is gone, as if it could not listen.
  for (const fs::path& socketFile : SocketFiles()) fs::remove(socketFile);
  platform::SingleInstance second(kName);
  EXPECT_EQ(second.ShowFirstOrTakeOver(200ms), Handover::NoAnswer);
}

// A copy on its way out takes no more requests; the next one waits and takes
// its place.
TEST(SingleInstanceTest, ACopyOnItsWayOutLetsTheNextOneWaitForItsPlace) {
  std::optional<platform::SingleInstance> leaving(std::in_place, kName);
  ASSERT_TRUE(leaving->IsFirst());
  leaving->StopListening();
  EXPECT_EQ(leaving->ListenDescriptor(), -1);
  EXPECT_TRUE(SocketFiles().empty());

  platform::SingleInstance next(kName);
  ASSERT_FALSE(next.IsFirst());
  EXPECT_EQ(next.ShowFirstOrTakeOver(0ms), Handover::NoAnswer);
  leaving.reset();
  EXPECT_EQ(next.ShowFirstOrTakeOver(5s), Handover::BecameFirst);
  EXPECT_GE(next.ListenDescriptor(), 0);
}

// The login-time guard holds the lock's name with no socket; the copies that
// found it taken take its place once it has gone, the first of them listening
// and the other showing that one, whatever order they were started in.
TEST(SingleInstanceTest, CopiesThatFoundTheLockWithASilentHolderTakeOverWhenItGoes) {
  std::optional<platform::NamedMutex> guard(std::in_place, kName);
  platform::SingleInstance early(kName);
  platform::SingleInstance late(kName);
  ASSERT_FALSE(early.IsFirst());
  ASSERT_FALSE(late.IsFirst());
  EXPECT_EQ(late.ShowFirstOrTakeOver(0ms), Handover::NoAnswer);

  guard.reset();
  ASSERT_EQ(late.ShowFirstOrTakeOver(5s), Handover::BecameFirst);
  EXPECT_TRUE(late.IsFirst());
  ASSERT_GE(late.ListenDescriptor(), 0);
  EXPECT_EQ(early.ShowFirstOrTakeOver(5s), Handover::Shown);
  EXPECT_FALSE(early.IsFirst());
  ASSERT_TRUE(Readable(late.ListenDescriptor(), 5s));
  EXPECT_TRUE(late.TakeShowRequest());
}

}  // namespace
