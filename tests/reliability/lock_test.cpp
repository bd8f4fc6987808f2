// The writer locks: exclusion between processes, bounded waits with their error text, release
// when the holder dies, waiters served in the order they came (also when some of them die or
// stop), and no trace in the store's listings.
#include "kestrom-lr/state/lock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fileio.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/utils.h"
#include "tests/support/temp_dir.h"

namespace kestrom::lr::state {
namespace {

using ::kestrom::testing::TempDir;
using ::kestrom::testing::WriteTextFile;
using std::chrono::milliseconds;

// These tests check the writer locks with real processes: forked children take, probe or queue for
// a directory lock while the test process watches, because a second request inside one process
// does not exclude itself. The fixture gives each test a new store with one mission directory. The
// Linux part reads queue places from /proc/locks, so waiters can be started one at a time and
// their order is known before the holder dies. Names written to a pipe under the lock then show
// who was served when. The last test covers the timeout setting and needs no store.
constexpr const char* kMission = "mis_20261220_aaaaaaaa";

// A child process that takes the lock on path and keeps it until it is killed.
class Holder {
 public:
  // Returns only after the child has reported over the pipe, so the lock is already held when the
  // test goes on. A failed pipe leaves pid_ at -1, which makes Kill a no-op.
  explicit Holder(const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      auto lock = LockDirectory(path, "holder", milliseconds(5000), false);
      // Held is checked besides success, because a successful call can also return an empty lock
      // that holds nothing.
      const char ok = lock && lock->Held() ? 'y' : 'n';
      if (write(fds[1], &ok, 1) != 1) _exit(2);
      // The child must never leave this block: it would carry on with the test body as a second
      // copy of the test process, and the lock would end with its scope.
      for (;;) pause();
    }
    // With the parent's write end closed, a child that dies before writing makes the read below
    // return 0 instead of blocking forever.
    close(fds[1]);
    char ok = 0;
    if (read(fds[0], &ok, 1) != 1 || ok != 'y') ADD_FAILURE() << "holder could not lock " << path;
    close(fds[0]);
  }
  ~Holder() { Kill(); }
  pid_t pid() const { return pid_; }

  void Kill() {
    // Covers a failed pipe or fork and a repeated call. It matters because kill with pid -1 would
    // signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    // Reaping waits until the child is really gone and its descriptors are closed, so callers may
    // expect the lock to be free as soon as Kill returns.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Whether another process can take the lock on path right now.
bool LockableFromChild(const std::string& path) {
  // The probe needs its own process, since a request from the one that holds the lock is granted
  // as reentrant. Its zero timeout gives an immediate answer, and a lock it does get ends with the
  // child.
  const pid_t pid = fork();
  if (pid == 0) {
    auto lock = LockDirectory(path, "probe", milliseconds(0), false);
    _exit(lock && lock->Held() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A probe that crashed or was killed by a signal counts as not lockable.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class LockTest : public ::testing::Test {
 protected:
  LockTest() : store_(StorageManager::NewStorageManagerWithBaseDir(tmp_.Sub("lr"))) {
    // The mission directory has to exist first: locking does not create it, and LockMission on a
    // missing one succeeds with an empty lock.
    EXPECT_TRUE(MkdirAll(store_.MissionDir(kMission)));
  }
  // Must stay declared before store_, whose initializer calls tmp_.Sub; members are initialized in
  // declaration order.
  TempDir tmp_;
  StorageManager store_;
};

TEST_F(LockTest, ExcludesOtherProcessesUntilReleased) {
  auto lock = LockMission(store_, kMission);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->Held());
  EXPECT_FALSE(LockableFromChild(store_.MissionDir(kMission)));
  // Missions and the index are locked independently.
  EXPECT_TRUE(LockableFromChild(store_.BaseDir()));

  lock->Release();
  EXPECT_FALSE(lock->Held());
  EXPECT_TRUE(LockableFromChild(store_.MissionDir(kMission)));
}

TEST_F(LockTest, MovedLockKeepsHoldingAndReleasesOnce) {
  auto lock = LockMission(store_, kMission);
  ASSERT_TRUE(lock);
  std::optional<MissionLock> moved(std::move(*lock));
  EXPECT_FALSE(lock->Held());
  lock->Release();  // the moved-from lock must not release the moved-to one's hold
  EXPECT_FALSE(LockableFromChild(store_.MissionDir(kMission)));
  // Destroying the moved-to lock is what releases the hold here, without an explicit Release.
  moved.reset();
  EXPECT_TRUE(LockableFromChild(store_.MissionDir(kMission)));
}

TEST_F(LockTest, WaitIsBoundedAndNamesTheLock) {
  Holder holder(store_.MissionDir(kMission));
  auto mission = LockDirectory(store_.MissionDir(kMission), "mission mis_x", milliseconds(30),
                               /*missing_ok=*/true);
  ASSERT_FALSE(mission);
  // The holder is named where the system can tell who holds a lock.
  std::string holder_text;
#ifdef __linux__
  holder_text = fmt::format(", held by pid {} (", holder.pid());
#endif
  // rfind with position 0 is a prefix test: it yields 0 only if the message starts with this text.
  // The remainder, which varies with the holder, is left out of the comparison.
  EXPECT_EQ(mission.error().message().rfind(
                "lock mission mis_x: timed out after 30ms waiting for another kestrom-lr command" +
                    holder_text,
                0),
            0u)
      << mission.error().message();
#ifdef __linux__
  EXPECT_TRUE(mission.error().message().ends_with(") for 0s")) << mission.error().message();
#endif

  Holder index_holder(store_.BaseDir());
  // LockSessionIndex takes no timeout argument, so the wait is shortened through the environment.
  // 2000 ms appears in the message as 2s, while the 30 ms above stays 30ms.
  setenv(std::string(kLockTimeoutEnv).c_str(), "2000", 1);
  auto index = LockSessionIndex(store_);
  // Unset before the assertion, because a failing ASSERT returns at once and would leave the short
  // timeout to later tests.
  unsetenv(std::string(kLockTimeoutEnv).c_str());
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message().rfind(
                "lock session index: timed out after 2s waiting for another kestrom-lr command", 0),
            0u)
      << index.error().message();
}

TEST_F(LockTest, KilledHolderLeavesNothingLocked) {
  Holder holder(store_.MissionDir(kMission));
  EXPECT_FALSE(LockableFromChild(store_.MissionDir(kMission)));
  holder.Kill();
  // A zero timeout leaves no room for waiting, so this passes only if the holder's death alone
  // freed the lock.
  auto lock = LockDirectory(store_.MissionDir(kMission), "mission", milliseconds(0), false);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->Held());
}

TEST_F(LockTest, WaiterGetsTheLockWhenTheHolderDies) {
  Holder holder(store_.MissionDir(kMission));
  std::thread killer([&holder] {
    std::this_thread::sleep_for(milliseconds(100));
    holder.Kill();
  });
  auto lock = LockDirectory(store_.MissionDir(kMission), "mission", milliseconds(10000), false);
  // Joined before any ASSERT can return, since destroying a joinable thread terminates the
  // program.
  killer.join();
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->Held());
}

TEST_F(LockTest, ReentrantWithinAProcess) {
  auto outer = LockMission(store_, kMission);
  ASSERT_TRUE(outer);
  // A second request in the same process must not wait for itself.
  setenv(std::string(kLockTimeoutEnv).c_str(), "0", 1);
  auto inner = LockMission(store_, kMission);
  unsetenv(std::string(kLockTimeoutEnv).c_str());
  ASSERT_TRUE(inner) << inner.error().message();
  // The nested request succeeds but owns nothing. Releasing it must therefore leave the outer hold
  // in place, which the probe after it confirms.
  EXPECT_FALSE(inner->Held());
  inner->Release();
  EXPECT_FALSE(LockableFromChild(store_.MissionDir(kMission)));
  outer->Release();
  EXPECT_TRUE(LockableFromChild(store_.MissionDir(kMission)));
}

TEST_F(LockTest, NothingToLockGivesAnEmptyLock) {
  // A missing mission and ids that are no plain directory name are all treated alike: success with
  // nothing held, not an error.
  for (const char* id : {"mis_20261220_missing0", "../escape", "", ".."}) {
    auto lock = LockMission(store_, id);
    ASSERT_TRUE(lock) << id << ": " << lock.error().message();
    EXPECT_FALSE(lock->Held()) << id;
  }
  // Locking never creates the directory it would lock.
  EXPECT_FALSE(PathExists(store_.MissionDir("mis_20261220_missing0")));
  // Joined to the base directory lr, the id "../escape" would name this path beside the store.
  EXPECT_FALSE(PathExists(tmp_.Sub("escape")));

  // Unlike a missing mission, a missing base directory is an error for the index lock.
  const auto absent = StorageManager::NewStorageManagerWithBaseDir(tmp_.Sub("absent"));
  auto index = LockSessionIndex(absent);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message(),
            "lock session index: open " + tmp_.Sub("absent") + ": no such file or directory");
  EXPECT_FALSE(PathExists(tmp_.Sub("absent")));
}

TEST_F(LockTest, LeavesNoEntryInTheStore) {
  // A saved milestone gives the milestone directory an entry, so the listings compared below are
  // not trivially empty.
  Milestone m = NewMilestone(kMission, "n", "d", 0, false);
  ASSERT_TRUE(store_.SaveMilestone(m));
  auto before_base = ListDir(store_.BaseDir());
  auto before_mission = ListDir(store_.MissionDir(kMission));
  auto before_milestones = ListDir(store_.MilestoneDir(kMission));
  ASSERT_TRUE(before_base && before_mission && before_milestones);
  {
    // Both locks live in this inner block, so the listings are compared while they are held and
    // the base directory once more after their release.
    auto mission = LockMission(store_, kMission);
    auto index = LockSessionIndex(store_);
    ASSERT_TRUE(mission && index);
    auto missions = store_.ListMissions();
    ASSERT_TRUE(missions);
    EXPECT_EQ(*missions, std::vector<std::string>{kMission});
    auto milestones = store_.LoadAllMilestones(kMission);
    ASSERT_TRUE(milestones);
    ASSERT_EQ(milestones->size(), 1u);
    EXPECT_EQ(ListDir(store_.BaseDir())->size(), before_base->size());
    EXPECT_EQ(ListDir(store_.MissionDir(kMission))->size(), before_mission->size());
    EXPECT_EQ(ListDir(store_.MilestoneDir(kMission))->size(), before_milestones->size());
  }
  EXPECT_EQ(ListDir(store_.BaseDir())->size(), before_base->size());
}

TEST_F(LockTest, WorksInAReadOnlyStateDirectory) {
  chmod(store_.MissionDir(kMission).c_str(), 0555);
  chmod(store_.BaseDir().c_str(), 0555);
  auto mission = LockMission(store_, kMission);
  auto index = LockSessionIndex(store_);
  // Write permission is restored before the assertions, so that an early return does not leave
  // directories the cleanup cannot empty.
  chmod(store_.BaseDir().c_str(), 0755);
  chmod(store_.MissionDir(kMission).c_str(), 0755);
  ASSERT_TRUE(mission) << mission.error().message();
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_TRUE(mission->Held());
  EXPECT_TRUE(index->Held());
}

#ifdef __linux__
// The line of waiters of a locked directory, as a file of that directory (see lock.h).
std::string QueueFile(const std::string& dir) { return dir + "/.lock-queue"; }

// How many processes hold a place in the line of dir: the granted write locks of its queue
// file, from /proc/locks (a blocked request's line has "->" after its number).
int PlacesInLine(const std::string& dir) {
  struct stat st;
  if (stat(QueueFile(dir).c_str(), &st) != 0) return 0;
  // Builds the device and inode field as /proc/locks prints it, with hexadecimal device numbers
  // and a decimal inode: major 8, minor 17, inode 4242 gives "08:11:4242".
  const std::string inode = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev),
                                        static_cast<unsigned long long>(st.st_ino));
  auto locks = ReadFile("/proc/locks");
  if (!locks) return 0;
  std::istringstream lines(*locks);
  int places = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, pid, file, start;
    // In a blocked request's line the "->" lands in kind, so the line fails the test below and is
    // not counted as a place.
    fields >> number >> kind >> advisory >> mode >> pid >> file >> start;
    // Byte 0 guards the ticket counter; every other write lock is a place.
    if (kind == "OFDLCK" && mode == "WRITE" && file == inode && start != "0") ++places;
  }
  return places;
}

// Waits (generously) until n processes are in line at dir.
bool AwaitPlaces(const std::string& dir, int n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for exactly n, so a count that has gone past n also ends in a timeout.
  while (PlacesInLine(dir) != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// A child that waits for the lock on dir, writes its name to out once it has it, holds it a
// moment and exits.
pid_t StartWaiter(const std::string& dir, char name, int out) {
  // The caller gets the pid and has to reap the child. A nonzero exit status means it never held
  // the lock or could not write its name.
  const pid_t pid = fork();
  if (pid == 0) {
    auto lock = LockDirectory(dir, "waiter", milliseconds(20000), false);
    if (!lock || !lock->Held()) _exit(1);
    // Written while the lock is held, so the order of names in the pipe is the order in which the
    // lock was granted.
    if (write(out, &name, 1) != 1) _exit(2);
    std::this_thread::sleep_for(milliseconds(5));
    // Released explicitly because _exit runs no destructors.
    lock->Release();
    _exit(0);
  }
  return pid;
}

TEST_F(LockTest, WaitersAreServedInTheOrderTheyCameEvenWhenSomeDie) {
  struct Case {
    const char* name;
    std::string killed;  // waiters killed while in line (among "abcdef")
  };
  const std::vector<Case> cases = {
      {"nobody killed", ""},
      {"a waiter in the middle", "c"},
      {"the first in line", "a"},
      {"several, the last among them", "bdf"},
  };
  const std::string dir = store_.MissionDir(kMission);
  const std::string waiters = "abcdef";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto holder = std::make_unique<Holder>(dir);
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < waiters.size(); ++i) {
      pids.push_back(StartWaiter(dir, waiters[i], fds[1]));
      // The next one comes only once this one is in line.
      ASSERT_TRUE(AwaitPlaces(dir, static_cast<int>(i) + 1)) << PlacesInLine(dir);
    }
    std::string expected;
    for (std::size_t i = 0; i < waiters.size(); ++i) {
      if (c.killed.find(waiters[i]) == std::string::npos) {
        expected += waiters[i];
      } else {
        // Killed while the holder still has the lock, so the victims die in line. With "c" killed,
        // expected becomes "abdef".
        kill(pids[i], SIGKILL);
      }
    }
    holder.reset();
    // The read loop ends only when no write end is open. The holder inherited one too but is
    // already dead, and the waiters' copies close as they exit.
    close(fds[1]);
    std::string order;
    char name;
    while (read(fds[0], &name, 1) == 1) order += name;
    close(fds[0]);
    for (const pid_t pid : pids) waitpid(pid, nullptr, 0);
    EXPECT_EQ(order, expected);
    // The last to leave takes the line away with it.
    EXPECT_FALSE(PathExists(QueueFile(dir)));
  }
}

TEST_F(LockTest, AStoppedWaiterHoldsUpNoOne) {
  const std::string dir = store_.MissionDir(kMission);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto holder = std::make_unique<Holder>(dir);
  const pid_t stopped = StartWaiter(dir, 's', fds[1]);
  ASSERT_TRUE(AwaitPlaces(dir, 1));
  // Stopped only after its place was seen, so it keeps that place at the head of the line but
  // cannot act on its turn.
  ASSERT_EQ(kill(stopped, SIGSTOP), 0);

  // One that gives up names whom it stood behind, besides the holder.
  auto given_up = LockDirectory(dir, "mission mis_x", milliseconds(400), false);
  ASSERT_FALSE(given_up);
  EXPECT_TRUE(given_up.error().message().ends_with(
      fmt::format(", waiting behind pid {} (stopped)", stopped)))
      << given_up.error().message();

  const std::string waiters = "abcdefg";
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    pids.push_back(StartWaiter(dir, waiters[i], fds[1]));
    // Plus two because the stopped waiter still occupies a place: when "a" has joined, i is 0 and
    // the count is 2.
    ASSERT_TRUE(AwaitPlaces(dir, static_cast<int>(i) + 2)) << PlacesInLine(dir);
  }
  holder.reset();
  const auto released = std::chrono::steady_clock::now();
  std::string order;
  // Counts names instead of reading to end of file, which would not come while the stopped waiter
  // and this process keep the write end open.
  while (order.size() < waiters.size()) {
    pollfd ready{fds[0], POLLIN, 0};
    if (poll(&ready, 1, 20000) != 1) break;
    char name;
    if (read(fds[0], &name, 1) != 1) break;
    order += name;
  }
  const auto took = std::chrono::steady_clock::now() - released;
  EXPECT_EQ(order, waiters);
  // The limit covers all seven waiters together, so the stopped one may cost some delay but not a
  // long one.
  EXPECT_LT(took, std::chrono::seconds(10));
  for (const pid_t pid : pids) waitpid(pid, nullptr, 0);

  // SIGKILL also ends a stopped process, so no SIGCONT is needed first.
  kill(stopped, SIGKILL);
  waitpid(stopped, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(LockableFromChild(dir));
}

TEST_F(LockTest, AnyQueueFileLeftBehindNeitherBlocksNorIsFollowed) {
  const std::string dir = store_.MissionDir(kMission);
  const std::string outside = tmp_.Sub("outside");
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"a line whose last member was killed",
       [&] {
         Holder holder(dir);
         // This waiter is killed before the holder, so it never gets the lock and writes no name;
         // stderr merely fills the parameter.
         const pid_t waiter = StartWaiter(dir, 'x', STDERR_FILENO);
         ASSERT_TRUE(AwaitPlaces(dir, 1));
         kill(waiter, SIGKILL);
         waitpid(waiter, nullptr, 0);
         holder.Kill();
       }},
      {"garbage", [&] { WriteTextFile(QueueFile(dir), "\xff\xff\xff\xff\xff\xff\xff\xff junk"); }},
      {"an empty file", [&] { WriteTextFile(QueueFile(dir), ""); }},
      {"a directory", [&] { ASSERT_TRUE(MkdirAll(QueueFile(dir))); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(QueueFile(dir).c_str(), 0644), 0); }},
      {"a link out of the store",
       [&] {
         WriteTextFile(outside, "keep");
         ASSERT_EQ(symlink(outside.c_str(), QueueFile(dir).c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    // Free: taken at once, however the line looks.
    auto lock = LockDirectory(dir, "mission", milliseconds(0), false);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(lock->Held());
    EXPECT_FALSE(LockableFromChild(dir));
    lock->Release();
    EXPECT_TRUE(LockableFromChild(dir));
    // Waiting still works, in line or without one.
    {
      Holder holder(dir);
      std::thread killer([&holder] {
        std::this_thread::sleep_for(milliseconds(50));
        holder.Kill();
      });
      // The planted entry may still be there, so this shows that waiting also ends in a lock when
      // the queue file is unusable.
      auto waited = LockDirectory(dir, "mission", milliseconds(20000), false);
      killer.join();
      ASSERT_TRUE(waited) << waited.error().message();
      EXPECT_TRUE(waited->Held());
    }
    // Only the link case creates this file. Its unchanged text shows that nothing was written
    // through the link.
    if (PathExists(outside)) {
      EXPECT_EQ(*ReadFile(outside), "keep");
    }
    // The leftover may be a directory or some other entry, so both removals are tried and the
    // unsuitable one simply fails. Unlinking a symlink leaves its target, which is removed
    // separately.
    rmdir(QueueFile(dir).c_str());
    unlink(QueueFile(dir).c_str());
    unlink(outside.c_str());
  }
}
#endif

TEST(LockTimeoutTest, EnvironmentOverride) {
  struct Case {
    // nullopt means the variable is unset, as distinct from set to an empty string; both give the
    // default.
    std::optional<std::string> value;
    long long want_ms;
  };
  // Text that is not a plain non-negative number falls back to 30000. Numbers beyond the maximum
  // are capped, even one too large for 64 bits. A signed 64-bit count of nanoseconds ends at
  // 9223372036854 whole milliseconds, hence the cases on either side of it.
  const std::vector<Case> cases = {
      {std::nullopt, 30000},
      {"", 30000},
      {"250", 250},
      {"0", 0},
      {"abc", 30000},
      {"-5", 30000},
      {"10ms", 30000},
      // Waits too long for the clock saturate instead of overflowing the deadline.
      {"999999999999", 999999999999},
      {"9223372036854", kMaxLockTimeout.count()},
      {"9223372036855", kMaxLockTimeout.count()},
      {"9223372036854775807", kMaxLockTimeout.count()},
      {"99999999999999999999", kMaxLockTimeout.count()},
  };
  const std::string name(kLockTimeoutEnv);
  for (const auto& c : cases) {
    if (c.value) {
      setenv(name.c_str(), c.value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
    EXPECT_EQ(LockTimeout().count(), c.want_ms) << (c.value ? *c.value : "(unset)");
  }
  unsetenv(name.c_str());

  // Whole seconds are printed in seconds, zero included, and the rest in milliseconds: 1500 is not
  // a multiple of 1000, so it stays 1500ms.
  EXPECT_EQ(FormatLockTimeout(milliseconds(30000)), "30s");
  EXPECT_EQ(FormatLockTimeout(milliseconds(1500)), "1500ms");
  EXPECT_EQ(FormatLockTimeout(milliseconds(0)), "0s");
}

}  // namespace
}  // namespace kestrom::lr::state
