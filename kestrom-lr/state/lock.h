// Serialising writers of the state directory. Each command runs in its own process, and the agent
// may run several at once; a command that reads, changes and saves a mission's records holds that
// mission's lock from its first load to its last save, so no update is lost. Readers take no lock:
// record files are replaced atomically.
//
// The locks are exclusive advisory flock(2) locks on directories the store already has (the
// mission's directory, the state directory for the session index), so they add no entry that a
// listing could mistake for a mission or a milestone, and they work in a state directory the
// process may read but not write. The kernel drops a lock when its process dies, so a killed
// command never leaves a mission locked. Waiting is bounded, and waiters wait in the kernel
// (blocking calls interrupted by a timer). They are served in the order they came: while
// anyone waits, waiters line up in a hidden file of the locked directory (".lock-queue", which
// no listing reads and the last to leave removes), each blocking on the lock of the one before
// it, and only the first waits for the flock. A waiter killed in the line drops out of it with
// its process; one that stands still in it (a stopped process) while the lock is free is passed
// over after a few seconds by those behind it, who then compete for the flock as before. Where the
// line cannot be kept (a directory the process may not write, a system without
// open-file-description locks) waiters wait for the flock alone, in no fixed order.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "kestrom-lr/state/storage.h"

namespace kestrom::lr::state {

// A held lock, released on destruction or by Release(). Move-only. A default-constructed lock
// holds nothing (see LockMission for when that is returned).
//
// Locks are re-entrant within a process: asking again for a lock this process already holds
// gives one that holds nothing, since a second flock on the same directory would wait for the
// process itself.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  friend Result<FileLock> LockDirectory(const std::string& path, std::string_view what,
                                        std::chrono::milliseconds timeout, bool missing_ok);
  FileLock(int fd, std::string path, int queue_fd, std::string queue_path)
      : fd_(fd), path_(std::move(path)), queue_fd_(queue_fd), queue_path_(std::move(queue_path)) {}
  int fd_ = -1;
  std::string path_;
  // The place in the line of waiters this lock was taken from, left on release (-1: none).
  int queue_fd_ = -1;
  std::string queue_path_;
};

using MissionLock = FileLock;
using IndexLock = FileLock;

// How long a command waits for a lock another command holds: 30 s, or the whole number of
// milliseconds in $KESTROM_LR_LOCK_TIMEOUT_MS when that is a valid non-negative number (0 tries
// once), at most kMaxLockTimeout (larger numbers, however many digits, mean that). Tests
// shorten it.
inline constexpr std::string_view kLockTimeoutEnv = "KESTROM_LR_LOCK_TIMEOUT_MS";
inline constexpr std::chrono::milliseconds kDefaultLockTimeout{30000};
// About 31 years: a deadline this far ahead still fits the clock's range.
inline constexpr std::chrono::milliseconds kMaxLockTimeout{1'000'000'000'000};
std::chrono::milliseconds LockTimeout();

// "30s" for whole seconds, else "250ms".
std::string FormatLockTimeout(std::chrono::milliseconds timeout);

// Locks the directory at path exclusively, waiting at most timeout. what names the lock in
// errors: "lock <what>: timed out after 30s waiting for another kestrom-lr command", followed,
// where the system tells (Linux), by ", held by pid <pid> (<its command line>) for <n>s", n
// being how long the holder has been running, and by ", waiting behind pid <pid>" (with
// " (stopped)" when that process is stopped) when it timed out in the line. When the directory
// does not exist, missing_ok gives a lock that holds nothing (else "lock <what>: open <path>:
// no such file or directory"). A file system without flock support gives a lock that holds
// nothing, as writers were before locks existed.
Result<FileLock> LockDirectory(const std::string& path, std::string_view what,
                               std::chrono::milliseconds timeout, bool missing_ok);

// Temporary files of saves older than this were left by a killed command: no live save keeps
// one that long.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

// The lock of one mission's records (mission.json and its milestone files), on the mission's
// directory. An invalid identifier or a mission without a directory gives a lock that holds
// nothing: there is nothing to protect, and the load that follows reports the problem in its own
// words. Error: "lock mission <id>: timed out after 30s waiting for another kestrom-lr command".
// Once held, removes the stale temporary files of the mission's directory and its milestones/.
Result<MissionLock> LockMission(const StorageManager& store, std::string_view mission_id);

// The lock of session-missions.json, on the state directory, which must exist. Error:
// "lock session index: timed out after 30s waiting for another kestrom-lr command". Once
// held, removes the stale temporary files of the state directory.
Result<IndexLock> LockSessionIndex(const StorageManager& store);

}  // namespace kestrom::lr::state
