/*
 * Exercises a mutex that is known by its name, must exclude threads and processes alike, and can
 * tell whether the name was already open. Helper processes play the other side: they report over a
 * pipe when they have opened the name and, if asked, locked it, and they let go when their input
 * closes. Where blocking is expected, a test first waits briefly for something that must not
 * happen, then releases the lock and allows plenty of time for it to happen.
 */
#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "tests/platform/helper_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using platformtest::PlainChild;
using platformtest::StartHelper;
using tovtest::ChildProcess;
using namespace std::chrono_literals;

// A helper process that keeps the name open (and, if asked, locked) until closed.
struct Holder {
  // Reads the helper's reports before it returns, so from then on the name is known to be open,
  // and locked if that was asked for. The tests rely on this order instead of sleeping.
  explicit Holder(const std::string& name, bool lock = false)
      : process(StartHelper(lock ? std::vector<std::string>{"mutex-hold", name, "lock"}
                                 : std::vector<std::string>{"mutex-hold", name})) {
    auto line = process.ReadLine();
    existed = line == "existed 1";
    EXPECT_TRUE(line == "existed 0" || existed) << line.value_or("(no line)");
    if (lock) {
      EXPECT_EQ(process.ReadLine(), "locked");
    }
  }
  void Release() {
    // Closing the input tells the helper to finish. Waiting for its exit then ensures that its
    // hold on the name is gone before the test goes on.
    process.CloseInput();
    EXPECT_EQ(process.Wait(), 0);
  }
  ChildProcess process;
  bool existed = false;
};

TEST(NamedMutex, IsReentrantForItsThreadAndExcludesOthersUntilFullyReleased) {
  platform::NamedMutex mutex("reentry");
  mutex.Lock();
  mutex.Lock();
  std::atomic<bool> otherGotIt{false};
  std::thread other([&] {
    // A separate object with the same name, because exclusion has to follow the name and not the
    // object.
    platform::NamedMutex same("reentry");
    std::lock_guard<platform::NamedMutex> guard(same);
    otherGotIt = true;
  });
  // Undoes only the inner of the two locks, so the other thread must still be kept out.
  mutex.Unlock();
  EXPECT_FALSE(tovtest::WaitFor([&] { return otherGotIt.load(); }, 200ms)) << "one unlock of two released it";
  mutex.Unlock();
  EXPECT_TRUE(tovtest::WaitFor([&] { return otherGotIt.load(); }, 30s));
  other.join();
}

// Threads with objects of their own and threads sharing one object all exclude
// each other; an unguarded counter shows a lost update (and ThreadSanitizer a race).
TEST(NamedMutex, ExcludesThreadsOfOneProcess) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  platform::NamedMutex shared("threads");
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<platform::NamedMutex> own;
      // Threads with even numbers open the name themselves and the odd ones use the shared object,
      // four of each.
      if (t % 2 == 0) own = std::make_unique<platform::NamedMutex>("threads");
      platform::NamedMutex& mutex = own ? *own : shared;
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<platform::NamedMutex> outer(mutex);
        // Locks a second time in each round, so that reentry is also tried while other threads are
        // waiting.
        std::lock_guard<platform::NamedMutex> inner(mutex);
        long seen = counter;
        // Widens the gap between reading and writing the counter. A second holder would very
        // likely slip in here, and the total would fall short of 8 * 2000 = 16000.
        std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(NamedMutex, ExcludesProcessesAndThreadsTogether) {
  constexpr int kProcesses = 3;
  constexpr int kRounds = 300;
  const fs::path counterFile = tovtest::SandboxRoot() / "counter";
  // The temporary stream is closed at the end of the statement, so the helpers started below find
  // a complete 0 in the file.
  std::ofstream(counterFile) << 0;
  std::vector<ChildProcess> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(StartHelper({"mutex-count", "Local\\Counter", counterFile, std::to_string(kRounds)}));
  }
  // This process counts along as a fourth party under the same name, so the file must end at (3 +
  // 1) * 300 = 1200.
  platform::NamedMutex mutex("Local\\Counter");
  for (int i = 0; i < kRounds; ++i) {
    std::lock_guard<platform::NamedMutex> guard(mutex);
    long value = 0;
    std::ifstream(counterFile) >> value;
    // The temporary stream writes out and closes before the guard unlocks. A named stream declared
    // before the guard would flush only after the unlock, and another process could read the old
    // value.
    std::ofstream(counterFile, std::ios::trunc) << value + 1;
  }
  for (auto& child : children) {
    tovtest::Progress("waiting for a counting process");
    EXPECT_EQ(child.ReadLine(60s), "done");
    EXPECT_EQ(child.Wait(), 0);
  }
  long total = 0;
  std::ifstream(counterFile) >> total;
  EXPECT_EQ(total, (kProcesses + 1) * kRounds);
}

TEST(NamedMutex, ALockHeldByAnotherProcessBlocksUntilReleased) {
  Holder holder("Local\\Held", true);
  std::atomic<bool> gotIt{false};
  std::thread waiter([&] {
    platform::NamedMutex mutex("Local\\Held");
    std::lock_guard<platform::NamedMutex> guard(mutex);
    gotIt = true;
  });
  EXPECT_FALSE(tovtest::WaitFor([&] { return gotIt.load(); }, 200ms));
  holder.Release();
  EXPECT_TRUE(tovtest::WaitFor([&] { return gotIt.load(); }, 30s));
  waiter.join();
}

TEST(NamedMutex, AlreadyExistedWithinOneProcess) {
  {
    platform::NamedMutex first("Global\\{single}");
    EXPECT_FALSE(first.AlreadyExisted());
    // Having the name open is enough to be seen; neither object has locked it.
    platform::NamedMutex second("Global\\{single}");
    EXPECT_TRUE(second.AlreadyExisted());
    platform::NamedMutex other("Global\\{other}");
    EXPECT_FALSE(other.AlreadyExisted());
  }
  platform::NamedMutex again("Global\\{single}");
  EXPECT_FALSE(again.AlreadyExisted()) << "every earlier object is gone";
}

TEST(NamedMutex, AlreadyExistedAcrossProcessesAndFalseAgainOnceTheHolderIsGone) {
  const std::string name = "Global\\{B88F6262-9CC8-44EF-887D-FB77DC89BB8C}";
  Holder first(name);
  EXPECT_FALSE(first.existed);
  {
    platform::NamedMutex here(name);
    EXPECT_TRUE(here.AlreadyExisted());
    // The first opener leaves while this process still has the name open. The name must live on
    // until its last user is gone, not just its first.
    first.Release();
    Holder second(name);
    EXPECT_TRUE(second.existed) << "this process still holds the name";
    second.Release();
  }
  platform::NamedMutex later(name);
  EXPECT_FALSE(later.AlreadyExisted());
  Holder third(name);
  EXPECT_TRUE(third.existed);
  third.Release();
}

TEST(NamedMutex, OfProcessesStartingTogetherExactlyOneIsFirst) {
  constexpr int kProcesses = 6;
  std::vector<ChildProcess> children;
  // All helpers are started before any answer is read, so that they really compete. Each keeps the
  // name open until its input is closed further down, so the name cannot become free and give a
  // second helper the answer "existed 0".
  for (int p = 0; p < kProcesses; ++p) children.push_back(StartHelper({"mutex-hold", "Global\\Race"}));
  int firsts = 0;
  for (auto& child : children) {
    auto line = child.ReadLine();
    ASSERT_TRUE(line == "existed 0" || line == "existed 1") << line.value_or("(no line)");
    firsts += line == "existed 0";
  }
  EXPECT_EQ(firsts, 1);
  for (auto& child : children) {
    child.CloseInput();
    EXPECT_EQ(child.Wait(), 0);
  }
}

// A child started by the holder must not inherit the lock: a program the client
// starts would otherwise keep the single-instance name alive after the client.
TEST(NamedMutex, StartedProgramsDoNotInheritTheName) {
  auto holder = std::make_unique<platform::NamedMutex>("Global\\Inherit");
  holder->Lock();
  // Started while the lock is held, so a lock file descriptor that is left inheritable would stay
  // open in this process after the holder has gone.
  ChildProcess sleeper = PlainChild({"/bin/sleep", "60"});
  holder->Unlock();
  holder.reset();
  // Asks for the lock too: a leaked descriptor would show in the "existed" answer or in a "locked"
  // line that does not come.
  Holder probe("Global\\Inherit", true);
  EXPECT_FALSE(probe.existed);
  probe.Release();
}

// Without $XDG_RUNTIME_DIR the locks live in the user's home, where no other user
// can create their files first, and processes still meet there.
TEST(NamedMutex, WithoutARuntimeFolderTheNamesLiveInTheHome) {
  // Has to be in place before the helper starts, or the two processes would look for the name in
  // different folders.
  const tovtest::ScopedEnvironment runtime("XDG_RUNTIME_DIR", std::nullopt);
  Holder holder("Global\\Fallback", true);
  platform::NamedMutex mutex("Global\\Fallback");
  EXPECT_TRUE(mutex.AlreadyExisted());
  // Shows the encoding of a name: the backslash in Global\Fallback becomes %5C, and .lock is
  // appended.
  EXPECT_TRUE(fs::is_regular_file(tovtest::SandboxRoot() / "cache/tovrane3/runtime/Global%5CFallback.lock"));
  holder.Release();
  std::lock_guard<platform::NamedMutex> guard(mutex);
}

// Names are file names only after encoding: separators, "..", and names that
// encode alike must neither escape the runtime folder nor meet each other.
TEST(NamedMutex, NamesStayInsideTheRuntimeFolderAndApart) {
  const fs::path folder = *platform::PrivateRuntimeDirectory();
  const fs::path outside = folder.parent_path();
  // Lists the folder around the runtime folder before any of the names is opened, so that a lock
  // file that lands there shows up as a difference.
  const std::set<fs::path> before{fs::directory_iterator(outside), fs::directory_iterator()};
  // Several names would meet under a careless encoding: a/b and a%2Fb if the percent sign were
  // left alone, Local\x and Local/x if both separators became the same character, and the two
  // names of 400 characters, which differ only in the last one, if long names were simply cut.
  const std::vector<std::string> names = {"..",
                                          "../../escape",
                                          "a/b",
                                          "a%2Fb",
                                          "",
                                          "Local\\x",
                                          "Local/x",
                                          ".lock",
                                          std::string(400, 'n'),
                                          std::string(399, 'n') + "m",
                                          "n\xC3\xA9\n"};
  // Keeps every object open to the end. A name that is mapped to the file of an earlier one then
  // finds it in use and gives itself away through AlreadyExisted.
  std::vector<std::unique_ptr<platform::NamedMutex>> open;
  for (const auto& name : names) {
    open.push_back(std::make_unique<platform::NamedMutex>(name));
    EXPECT_FALSE(open.back()->AlreadyExisted()) << "'" << name << "' met an earlier name";
    std::lock_guard<platform::NamedMutex> guard(*open.back());
  }
  const std::set<fs::path> after{fs::directory_iterator(outside), fs::directory_iterator()};
  EXPECT_EQ(before, after);
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    // Common Linux file systems allow 255 bytes for a file name, so the names of 400 characters
    // must have been shortened and still be told apart.
    EXPECT_LE(entry.path().filename().string().size(), 255u);
  }
}

}  // namespace
