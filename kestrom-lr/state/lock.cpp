#include "kestrom-lr/state/lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

#include "common/fileio.h"
#include "kestrom-lr/state/journal.h"

namespace kestrom::lr::state {

namespace {

// Paths this process holds a lock on, for re-entrancy.
std::mutex& HeldMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::string>& HeldPaths() {
  static std::set<std::string> paths;
  return paths;
}

void SleepFor(std::chrono::milliseconds duration) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(duration.count() / 1000);
  ts.tv_nsec = static_cast<long>((duration.count() % 1000) * 1000000);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Errors that mean the file system cannot lock at all, rather than that someone holds the lock.
bool LockingUnsupported(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL || err == EBADF;
}

}  // namespace

FileLock::~FileLock() { Release(); }

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  {
    std::lock_guard<std::mutex> guard(HeldMutex());
    HeldPaths().erase(path_);
  }
  // Closing the only descriptor of the open file description drops the flock.
  close(fd_);
  fd_ = -1;
}

std::chrono::milliseconds LockTimeout() {
  const char* text = std::getenv(std::string(kLockTimeoutEnv).c_str());
  if (text == nullptr || *text == '\0') return kDefaultLockTimeout;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0) return kDefaultLockTimeout;
  return std::chrono::milliseconds(value);
}

std::string FormatLockTimeout(std::chrono::milliseconds timeout) {
  const long long ms = timeout.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

Result<FileLock> LockDirectory(const std::string& path, std::string_view what,
                               std::chrono::milliseconds timeout, bool missing_ok) {
  const std::string context = fmt::format("lock {}", what);
  {
    std::lock_guard<std::mutex> guard(HeldMutex());
    if (HeldPaths().count(path) != 0) return FileLock();
  }

  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (missing_ok && (err == ENOENT || err == ENOTDIR)) return FileLock();
    return Wrap(PathError("open", path, err), context);
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Short first waits keep an uncontended hand-over quick; the cap keeps many waiters from
  // spinning. The pid spreads waiters that started together.
  auto delay = std::chrono::milliseconds(1 + getpid() % 3);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      close(fd);
      if (LockingUnsupported(err)) return FileLock();
      return Wrap(PathError("flock", path, err), context);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      close(fd);
      return Failf("{}: timed out after {} waiting for another kestrom-lr command", context,
                   FormatLockTimeout(timeout));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    SleepFor(std::max(std::chrono::milliseconds(1), std::min(delay, left)));
    delay = std::min(delay * 2, std::chrono::milliseconds(20));
  }

  std::lock_guard<std::mutex> guard(HeldMutex());
  HeldPaths().insert(path);
  return FileLock(fd, path);
}

Result<MissionLock> LockMission(const StorageManager& store, std::string_view mission_id) {
  if (!ValidateID("mission", mission_id)) return MissionLock();
  auto lock = LockDirectory(store.MissionDir(mission_id), fmt::format("mission {}", mission_id),
                            LockTimeout(), /*missing_ok=*/true);
  // A writer starts from a complete state, whatever this process has read before.
  if (lock && lock->Held() && store.RollsForward()) {
    if (auto done = RollForwardMission(store, mission_id); !done) {
      return std::unexpected(done.error());
    }
  }
  return lock;
}

Result<IndexLock> LockSessionIndex(const StorageManager& store) {
  return LockDirectory(store.BaseDir(), "session index", LockTimeout(), /*missing_ok=*/false);
}

}  // namespace kestrom::lr::state
