#include "kestrom-lr/state/lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "common/fileio.h"
#include "common/text.h"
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

// Errors that mean the file system cannot lock at all, rather than that someone holds the lock.
bool LockingUnsupported(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL || err == EBADF;
}

timespec ToTimespec(std::chrono::nanoseconds d) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(d.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(d.count() % 1000000000);
  return ts;
}

#ifdef __linux__
void IgnoreSignal(int) {}

// Waits in flock(LOCK_EX) until the lock is granted or the deadline passes: a timer signals
// this thread at the deadline, which interrupts the wait (the handler is installed without
// SA_RESTART). The timer repeats every few milliseconds after that, in case its first signal
// arrived just before flock began to wait. Returns 0, ETIMEDOUT, or flock's errno; -1 when no
// timer can be made (the caller then polls).
int WaitInKernel(int fd, std::chrono::steady_clock::time_point deadline) {
  const int signal_number = SIGRTMIN + 2;
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  if (sigaction(signal_number, &action, &previous) != 0) return -1;
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = signal_number;
  event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
    sigaction(signal_number, &previous, nullptr);
    return -1;
  }
  int result = ETIMEDOUT;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    itimerspec due{};
    due.it_value = ToTimespec(std::max(std::chrono::nanoseconds(1), deadline - now));
    due.it_interval = ToTimespec(std::chrono::milliseconds(5));
    if (timer_settime(timer, 0, &due, nullptr) != 0) {
      result = -1;
      break;
    }
    if (flock(fd, LOCK_EX) == 0) {
      result = 0;
      break;
    }
    if (errno != EINTR) {
      result = errno;
      break;
    }
  }
  timer_delete(timer);
  sigaction(signal_number, &previous, nullptr);
  return result;
}
#endif

// Polls with back-off until the deadline, where no timer can bound a blocking wait. Returns 0,
// ETIMEDOUT or flock's errno.
int Poll(int fd, std::chrono::steady_clock::time_point deadline) {
  // The pid spreads waiters that started together.
  auto delay = std::chrono::milliseconds(1 + getpid() % 3);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ETIMEDOUT;
    timespec ts = ToTimespec(std::min<std::chrono::nanoseconds>(delay, deadline - now));
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    delay = std::min(delay * 2, std::chrono::milliseconds(20));
  }
}

// ", held by pid <pid> (<command line>) for <n>s" for the process holding the flock on the
// directory open as fd, from /proc/locks; empty where the system does not tell.
std::string DescribeHolder(int fd) {
#ifdef __linux__
  struct stat st;
  if (fstat(fd, &st) != 0) return "";
  auto locks = ReadFile("/proc/locks");
  if (!locks) return "";
  // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; the device in hexadecimal.
  const std::string inode = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev),
                                        static_cast<unsigned long long>(st.st_ino));
  std::string_view rest = *locks;
  long long pid = -1;
  while (!rest.empty() && pid < 0) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    std::vector<std::string_view> fields;
    for (size_t pos = 0; pos < line.size();) {
      const size_t start = line.find_first_not_of(' ', pos);
      if (start == std::string_view::npos) break;
      const size_t stop = std::min(line.find(' ', start), line.size());
      fields.push_back(line.substr(start, stop - start));
      pos = stop;
    }
    // A waiter's line has "->" after the number; only the holder's names the lock as it is.
    if (fields.size() >= 6 && fields[1] == "FLOCK" && fields[5] == inode) {
      pid = std::strtoll(std::string(fields[4]).c_str(), nullptr, 10);
    }
  }
  if (pid <= 0) return "";
  std::string command = "unknown";
  if (auto cmdline = ReadFile(fmt::format("/proc/{}/cmdline", pid)); cmdline && !cmdline->empty()) {
    std::string text = *cmdline;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    std::replace(text.begin(), text.end(), '\0', ' ');
    command = EscapeControls(Utf8Prefix(text, 200));
  }
  // How long the holder has run: a command takes its lock at its start.
  std::string held;
  if (auto stat_text = ReadFile(fmt::format("/proc/{}/stat", pid))) {
    const size_t paren = stat_text->rfind(')');
    if (paren != std::string::npos) {
      std::vector<std::string_view> fields;
      std::string_view after = std::string_view(*stat_text).substr(paren + 2);
      for (size_t pos = 0; pos < after.size();) {
        const size_t stop = std::min(after.find(' ', pos), after.size());
        fields.push_back(after.substr(pos, stop - pos));
        pos = stop + 1;
      }
      timespec up{};
      const long ticks = sysconf(_SC_CLK_TCK);
      // Field 22 of the whole line (starttime) is the 20th after the command's name.
      if (fields.size() > 19 && ticks > 0 && clock_gettime(CLOCK_BOOTTIME, &up) == 0) {
        const double started = std::strtod(std::string(fields[19]).c_str(), nullptr) / ticks;
        const double running = static_cast<double>(up.tv_sec) + up.tv_nsec / 1e9 - started;
        held = fmt::format(" for {}s", static_cast<long long>(std::max(0.0, running)));
      }
    }
  }
  return fmt::format(", held by pid {} ({}){}", pid, command, held);
#else
  (void)fd;
  return "";
#endif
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
  const std::string_view digits(text);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return kDefaultLockTimeout;
  }
  // Digit by digit, saturating: any number of digits is a valid (long) wait.
  long long value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
    if (value >= kMaxLockTimeout.count()) return kMaxLockTimeout;
  }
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

  const auto deadline = std::chrono::steady_clock::now() + std::min(timeout, kMaxLockTimeout);
  int err = 0;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0 && (err = errno) == EINTR) {
  }
  if (err == EWOULDBLOCK) {
    err = -1;
#ifdef __linux__
    err = WaitInKernel(fd, deadline);
#endif
    if (err == -1) err = Poll(fd, deadline);
  }
  if (err == ETIMEDOUT) {
    const std::string holder = DescribeHolder(fd);
    close(fd);
    return Failf("{}: timed out after {} waiting for another kestrom-lr command{}", context,
                 FormatLockTimeout(timeout), holder);
  }
  if (err != 0) {
    close(fd);
    if (LockingUnsupported(err)) return FileLock();
    return Wrap(PathError("flock", path, err), context);
  }

  std::lock_guard<std::mutex> guard(HeldMutex());
  HeldPaths().insert(path);
  return FileLock(fd, path);
}

Result<MissionLock> LockMission(const StorageManager& store, std::string_view mission_id) {
  if (!ValidateID("mission", mission_id)) return MissionLock();
  auto lock = LockDirectory(store.MissionDir(mission_id), fmt::format("mission {}", mission_id),
                            LockTimeout(), /*missing_ok=*/true);
  if (lock && lock->Held()) {
    RemoveStaleTemporaries(store.MissionDir(mission_id), kStaleTemporaryAge);
    RemoveStaleTemporaries(store.MilestoneDir(mission_id), kStaleTemporaryAge);
  }
  // A writer starts from a complete state, whatever this process has read before.
  if (lock && lock->Held() && store.RollsForward()) {
    if (auto done = RollForwardMission(store, mission_id); !done) {
      return std::unexpected(done.error());
    }
  }
  return lock;
}

Result<IndexLock> LockSessionIndex(const StorageManager& store) {
  auto lock = LockDirectory(store.BaseDir(), "session index", LockTimeout(), /*missing_ok=*/false);
  if (lock && lock->Held()) RemoveStaleTemporaries(store.BaseDir(), kStaleTemporaryAge);
  return lock;
}

}  // namespace kestrom::lr::state
