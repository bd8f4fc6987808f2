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
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "common/fileio.h"
#include "common/syscall.h"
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

using Deadline = std::chrono::steady_clock::time_point;

// A lock call: op(true) waits for the lock, op(false) only tries; each returns 0 or errno.
using LockOp = std::function<int(bool wait)>;

bool Busy(int err) { return err == EWOULDBLOCK || err == EAGAIN || err == EACCES; }

#ifdef __linux__
void IgnoreSignal(int) {}

// Waits in op(true) until the lock is granted or the deadline passes: a timer signals this
// thread at the deadline, which interrupts the wait (the handler is installed without
// SA_RESTART). The timer repeats every few milliseconds after that, in case its first signal
// arrived just before the call began to wait. Returns 0, ETIMEDOUT, or the call's errno; -1
// when no timer can be made (the caller then polls).
int WaitInKernel(const LockOp& op, Deadline deadline) {
  const int signal_number = SIGRTMIN + 2;
  struct sigaction action{};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous{};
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
    const int err = op(true);
    if (err != EINTR) {
      result = err;
      break;
    }
  }
  timer_delete(timer);
  sigaction(signal_number, &previous, nullptr);
  return result;
}
#endif

// Polls op(false) with back-off until the deadline, where no timer can bound a blocking wait.
// Returns 0, ETIMEDOUT or the call's errno.
int Poll(const LockOp& op, Deadline deadline) {
  // The pid spreads waiters that started together.
  auto delay = std::chrono::milliseconds(1 + getpid() % 3);
  for (;;) {
    const int err = RetryOnInterruptedError([&] { return op(false); });
    if (!Busy(err)) return err;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ETIMEDOUT;
    timespec ts = ToTimespec(std::min<std::chrono::nanoseconds>(delay, deadline - now));
    RetryOnInterrupt([&] { return nanosleep(&ts, &ts); });
    delay = std::min(delay * 2, std::chrono::milliseconds(20));
  }
}

// Tries op once (so a zero timeout still takes a free lock), then waits until the deadline.
// Returns 0, ETIMEDOUT or the call's errno.
int Acquire(const LockOp& op, Deadline deadline) {
  int err = RetryOnInterruptedError([&] { return op(false); });
  if (!Busy(err)) return err;
#ifdef __linux__
  err = WaitInKernel(op, deadline);
#else
  err = -1;
#endif
  if (err == -1) err = Poll(op, deadline);
  return err;
}

int Flock(int fd, bool wait) { return flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0 ? 0 : errno; }

#if defined(__linux__) && defined(F_OFD_SETLKW)
#define KESTROM_LOCK_QUEUE 1

// The queue of waiters of one lock. flock hands a released lock to any of its waiters, so under
// many writers one can wait for ever; waiters therefore first line up in a file beside the
// lock, in ticket order, and only the first of the line waits for the flock itself. Bytes
// [0, 8) of the file hold the next ticket, and a lock on byte 0 guards it; ticket t is a write
// lock on byte kTicketBase + t, held from joining the line until the flock is released. A
// waiter blocks in the kernel until every byte below its own is unlocked, i.e. until everyone
// who joined before it has left; a waiter or holder that dies leaves the line with its locks.
// The locks are open-file-description locks, which belong to the descriptor, not the process.
// The line only orders waiters: exclusion is the flock's alone, so a damaged or missing queue
// file costs fairness, never safety.
constexpr std::string_view kQueueFile = ".lock-queue";
constexpr off_t kTicketBase = 8;
constexpr std::uint64_t kMaxTicket = std::uint64_t{1} << 60;

// Each ticket has a slot in the file's data (the locks above take no room in it), written by its
// holder on joining: whose it is, and whether a successor found it stalled and went past it, so
// the rest of the line goes past it too instead of each waiting out the stall again. Tickets
// beyond the slots still work; their holders just cannot be named or passed over together.
struct Slot {
  std::uint64_t ticket = 0;
  std::uint64_t pid = 0;
  std::uint64_t passed = 0;
};
constexpr off_t kSlotBase = 64;
constexpr std::uint64_t kSlots = 1 << 16;

// How often a waiter looks at the one before it, and how long that one may stand still while
// the lock is free before it is passed over: a waiter that is running takes a free lock within
// microseconds, so only a stopped (or starved) process stays put that long.
constexpr std::chrono::milliseconds kTurnCheck{200};
constexpr std::chrono::seconds kStalledAfter{2};

int RangeLock(int fd, bool wait, short type, off_t start, off_t length) {
  struct flock range{};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) == 0 ? 0 : errno;
}

void Unlock(int fd, off_t start, off_t length) { RangeLock(fd, false, F_UNLCK, start, length); }

// Whether fd is still the file named path (the last one out may have removed it).
bool StillNamed(int fd, const std::string& path) {
  struct stat open_file;
  struct stat named;
  return fstat(fd, &open_file) == 0 && open_file.st_nlink > 0 && lstat(path.c_str(), &named) == 0 &&
         named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

// Leaves the line. Whoever leaves it empty removes the file, so an idle directory keeps no
// trace; someone at the guard is about to join, so the file stays for them.
void LeaveQueue(int fd, const std::string& path) {
  if (RangeLock(fd, false, F_WRLCK, 0, 1) == 0) {
    struct flock others{};
    others.l_type = F_WRLCK;
    others.l_whence = SEEK_SET;
    others.l_start = kTicketBase;
    others.l_len = 0;  // to the end of every possible ticket
    if (fcntl(fd, F_OFD_GETLK, &others) == 0 && others.l_type == F_UNLCK && StillNamed(fd, path)) {
      unlink(path.c_str());
    }
  }
  close(fd);
}

// A place in the line: fd holds a ticket whose predecessors have all left. fd < 0 with err 0:
// no line can be kept here (a directory the process may not write, a file that is not a
// regular one), so the caller waits for the flock alone.
struct Place {
  int fd = -1;
  int err = 0;
  std::string behind;  // on a timeout in line: ", waiting behind pid <pid> (stopped)"
};

off_t SlotOffset(std::uint64_t ticket) {
  return kSlotBase + static_cast<off_t>(ticket * sizeof(Slot));
}

void WriteSlot(int fd, const Slot& slot) {
  if (slot.ticket >= kSlots) return;
  (void)!pwrite(fd, &slot, sizeof slot, SlotOffset(slot.ticket));
}

// The slot of ticket, when the file holds one written for it.
std::optional<Slot> ReadSlot(int fd, std::uint64_t ticket) {
  Slot slot;
  if (ticket >= kSlots ||
      pread(fd, &slot, sizeof slot, SlotOffset(ticket)) != static_cast<ssize_t>(sizeof slot) ||
      slot.ticket != ticket) {
    return std::nullopt;
  }
  return slot;
}

// The lowest ticket in [from, to) still held, if any.
std::optional<std::uint64_t> LowestHeld(int fd, std::uint64_t from, std::uint64_t to) {
  std::optional<std::uint64_t> lowest;
  while (from < to) {
    struct flock probe{};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kTicketBase + static_cast<off_t>(from);
    probe.l_len = static_cast<off_t>(to - from);
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) break;
    const auto held = static_cast<std::uint64_t>(probe.l_start - kTicketBase);
    if (held < from || held >= to) break;
    lowest = held;
    to = held;
  }
  return lowest;
}

// Whether the flock on lock_fd is free right now; taken and at once given back to find out.
bool LockIsFree(int lock_fd) {
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) return false;
  flock(lock_fd, LOCK_UN);
  return true;
}

// ", waiting behind pid <pid>", with " (stopped)" when that process is stopped.
std::string DescribePredecessor(int fd, std::uint64_t ticket) {
  const auto slot = ReadSlot(fd, ticket);
  if (!slot || slot->pid == 0) return "";
  std::string text = fmt::format(", waiting behind pid {}", slot->pid);
  if (auto stat_text = ReadFile(fmt::format("/proc/{}/stat", slot->pid))) {
    const size_t paren = stat_text->rfind(')');
    if (paren != std::string::npos && paren + 2 < stat_text->size() &&
        (stat_text->at(paren + 2) == 'T' || stat_text->at(paren + 2) == 't')) {
      text += " (stopped)";
    }
  }
  return text;
}

// Waits until everyone in line before ticket has left, going past a predecessor that stands
// still while the lock is free: the line orders waiters, it must not let a stopped one hold up
// the rest. Passing one only lets this waiter compete for the flock, which still decides who
// enters. Returns 0, ETIMEDOUT (with *behind naming the one waited for) or the call's errno.
int AwaitTurn(int fd, int lock_fd, std::uint64_t ticket, Deadline deadline, std::string* behind) {
  using Clock = std::chrono::steady_clock;
  std::uint64_t from = 0;  // every ticket below has left or was passed over
  std::optional<std::uint64_t> head;
  Clock::time_point head_since;
  // Since when the lock has been seen free with this head; unset (false) while it is held.
  bool free_seen = false;
  Clock::time_point free_since;
  for (;;) {
    const auto slice = std::min(deadline, Clock::now() + kTurnCheck);
    const auto length = static_cast<off_t>(ticket - from);
    const int err = Acquire(
        [fd, from, length](bool wait) {
          return RangeLock(fd, wait, F_RDLCK, kTicketBase + static_cast<off_t>(from), length);
        },
        slice);
    if (err == 0) {
      Unlock(fd, kTicketBase + static_cast<off_t>(from), length);
      return 0;
    }
    if (err != ETIMEDOUT) return err;
    const auto first = LowestHeld(fd, from, ticket);
    if (Clock::now() >= deadline) {
      if (first) *behind = DescribePredecessor(fd, *first);
      return ETIMEDOUT;
    }
    if (!first) continue;  // gone meanwhile
    from = *first;
    if (auto slot = ReadSlot(fd, *first); slot && slot->passed != 0) {
      if (++from == ticket) return 0;
      continue;
    }
    const auto now = Clock::now();
    if (head != first) {
      head = first;
      head_since = now;
      free_seen = false;
      continue;
    }
    if (!LockIsFree(lock_fd)) {
      free_seen = false;
      continue;
    }
    if (!free_seen) {
      free_seen = true;
      free_since = now;
    }
    if (now - free_since < kStalledAfter || now - head_since < kStalledAfter) continue;
    if (auto slot = ReadSlot(fd, *first)) {
      slot->passed = 1;
      WriteSlot(fd, *slot);
    }
    if (++from == ticket) return 0;
  }
}

Place JoinQueue(const std::string& path, int lock_fd, Deadline deadline) {
  // A file removed between our open and our turn at the guard is opened again.
  for (int reopened = 0; reopened < 16; ++reopened) {
    const int fd = RetryOnInterrupt([&] {
      return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    });
    if (fd < 0) return {};
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return {};
    }
    int err = Acquire([fd](bool wait) { return RangeLock(fd, wait, F_WRLCK, 0, 1); }, deadline);
    if (err != 0) {
      close(fd);
      return {-1, err == ETIMEDOUT ? ETIMEDOUT : 0};
    }
    if (!StillNamed(fd, path)) {
      close(fd);
      continue;
    }
    std::uint64_t next = 0;
    if (pread(fd, &next, sizeof next, 0) != static_cast<ssize_t>(sizeof next) ||
        next > kMaxTicket) {
      next = 0;
    }
    // A ticket still held means the counter was lost (a damaged file): take the next free one.
    std::uint64_t ticket = next;
    while (RangeLock(fd, false, F_WRLCK, kTicketBase + static_cast<off_t>(ticket), 1) != 0) {
      if (++ticket - next > 4096) {
        close(fd);
        return {};
      }
    }
    const std::uint64_t after = ticket + 1;
    const bool counted = pwrite(fd, &after, sizeof after, 0) == static_cast<ssize_t>(sizeof after);
    if (counted) WriteSlot(fd, Slot{ticket, static_cast<std::uint64_t>(getpid()), 0});
    Unlock(fd, 0, 1);
    if (!counted) {
      close(fd);
      return {};
    }
    if (ticket > 0) {
      std::string behind;
      err = AwaitTurn(fd, lock_fd, ticket, deadline, &behind);
      if (err != 0) {
        LeaveQueue(fd, path);
        if (err != ETIMEDOUT) return {};
        return {-1, ETIMEDOUT, std::move(behind)};
      }
    }
    return {fd, 0};
  }
  return {};
}
#endif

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
        const double started =
            std::strtod(std::string(fields[19]).c_str(), nullptr) / static_cast<double>(ticks);
        const double running =
            static_cast<double>(up.tv_sec) + static_cast<double>(up.tv_nsec) / 1e9 - started;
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
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      queue_fd_(std::exchange(other.queue_fd_, -1)),
      queue_path_(std::move(other.queue_path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    queue_fd_ = std::exchange(other.queue_fd_, -1);
    queue_path_ = std::move(other.queue_path_);
  }
  return *this;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  {
    std::lock_guard<std::mutex> guard(HeldMutex());
    HeldPaths().erase(path_);
  }
  // Closing the only descriptor of the open file description drops the flock; the next in line
  // is let go only after it.
  close(fd_);
  fd_ = -1;
#ifdef KESTROM_LOCK_QUEUE
  if (queue_fd_ >= 0) LeaveQueue(queue_fd_, queue_path_);
#endif
  queue_fd_ = -1;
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
    if (HeldPaths().contains(path)) return FileLock();
  }

  const int fd =
      RetryOnInterrupt([&] { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    const int err = errno;
    if (missing_ok && (err == ENOENT || err == ENOTDIR)) return FileLock();
    return Wrap(PathError("open", path, err), context);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::min(timeout, kMaxLockTimeout);
  int err = 0;
  int queue_fd = -1;
  std::string queue_path;
  std::string behind;    // whom a timed-out waiter stood behind in line
  bool decided = false;  // err is the outcome
#ifdef KESTROM_LOCK_QUEUE
  // With nobody in line, a free lock is simply taken; once anyone waits, everyone joins the line.
  queue_path = JoinPath({path, kQueueFile});
  struct stat line;
  if (lstat(queue_path.c_str(), &line) != 0 && errno == ENOENT) {
    err = RetryOnInterruptedError([fd] { return Flock(fd, false); });
    decided = !Busy(err);
  }
  if (!decided) {
    Place place = JoinQueue(queue_path, fd, deadline);
    queue_fd = place.fd;
    err = place.err;
    behind = std::move(place.behind);
    decided = err != 0;
  }
#endif
  // First in line, or no line can be kept here.
  if (!decided) err = Acquire([fd](bool wait) { return Flock(fd, wait); }, deadline);
  if (err == ETIMEDOUT) {
    const std::string holder = DescribeHolder(fd);
    close(fd);
#ifdef KESTROM_LOCK_QUEUE
    if (queue_fd >= 0) LeaveQueue(queue_fd, queue_path);
#endif
    return Failf("{}: timed out after {} waiting for another kestrom-lr command{}{}", context,
                 FormatLockTimeout(timeout), holder, behind);
  }
  if (err != 0) {
    close(fd);
#ifdef KESTROM_LOCK_QUEUE
    if (queue_fd >= 0) LeaveQueue(queue_fd, queue_path);
#endif
    if (LockingUnsupported(err)) return FileLock();
    return Wrap(PathError("flock", path, err), context);
  }

  std::lock_guard<std::mutex> guard(HeldMutex());
  HeldPaths().insert(path);
  return FileLock(fd, path, queue_fd, std::move(queue_path));
}

Result<MissionLock> LockMission(const StorageManager& store, std::string_view mission_id) {
  if (!ValidateID("mission", mission_id)) return MissionLock();
  auto lock = LockDirectory(store.MissionDir(mission_id), fmt::format("mission {}", mission_id),
                            LockTimeout(), /*missing_ok=*/true);
  // The temporaries of a pending journal are its changes' content: they stay until it is done.
  if (lock && lock->Held() && EntryTypeOf(JournalPath(store, mission_id)) == EntryType::kNone) {
    RemoveStaleTemporaries(store.MissionDir(mission_id), kStaleTemporaryAge);
    RemoveStaleTemporaries(store.MilestoneDir(mission_id), kStaleTemporaryAge);
  }
  // A writer starts from a complete state, whatever this process has read before.
  if (lock && lock->Held() && store.RollsForward()) {
    KESTROM_TRY(RollForwardMission(store, mission_id));
  }
  return lock;
}

Result<IndexLock> LockSessionIndex(const StorageManager& store) {
  auto lock = LockDirectory(store.BaseDir(), "session index", LockTimeout(), /*missing_ok=*/false);
  if (lock && lock->Held()) RemoveStaleTemporaries(store.BaseDir(), kStaleTemporaryAge);
  return lock;
}

}  // namespace kestrom::lr::state
