#include "common/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/auxv.h>
// Weak, so the fully static kestrom-lr does not link getpwuid (it would need the shared NSS
// libraries at run time, and HomeDir does not call it there); dynamic links bind it as usual.
#pragma weak getpwuid
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>
#include <system_error>

#include "common/syscall.h"

namespace kestrom {
namespace {

// Some systems refuse single transfers above INT_MAX; larger buffers go in pieces.
constexpr size_t kMaxTransfer = size_t{1} << 30;

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  // Closes now and reports the close's errno (0 on success).
  int Close() {
    int rc = close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Writes all of data, resuming after partial writes; returns 0 or the errno.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = RetryOnInterrupt(
        [&] { return write(fd, data.data(), std::min(data.size(), kMaxTransfer)); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Reads fd to its end, appending to out; returns 0 or the errno, EFBIG as soon as more than
// limit bytes have arrived. size_hint (the file's size when known, at most limit) is read
// straight into place; anything beyond it arrives in chunks.
int ReadAll(int fd, std::string& out, size_t size_hint, size_t limit) {
  const size_t start = out.size();
  try {
    if (size_hint > 0) {
      const size_t base = out.size();
      out.resize(base + size_hint);
      size_t got = 0;
      while (got < size_hint) {
        const ssize_t n = RetryOnInterrupt([&] {
          return read(fd, out.data() + base + got, std::min(size_hint - got, kMaxTransfer));
        });
        if (n < 0) {
          int err = errno;
          out.resize(base + got);
          return err;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      out.resize(base + got);
      if (got < size_hint) return 0;
    }
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = RetryOnInterrupt([&] { return read(fd, buffer, sizeof buffer); });
      if (n < 0) return errno;
      if (n == 0) return 0;
      if (out.size() - start + static_cast<size_t>(n) > limit) return EFBIG;
      out.append(buffer, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::length_error&) {
    return ENOMEM;
  }
}

// open(2) that does not wait for the other end of a FIFO, so a FIFO planted where a file belongs
// yields an empty read or ENXIO instead of hanging the command. O_NONBLOCK is only for the open:
// it is cleared again for anything but a regular file, so pipes and terminals then block as
// usual. Fills *st. Returns -1 with errno set on failure.
int OpenNoWait(const std::string& path, int flags, mode_t mode, struct stat* st) {
  int fd = RetryOnInterrupt([&] { return open(path.c_str(), flags | O_NONBLOCK, mode); });
  if (fd < 0) return -1;
  if (fstat(fd, st) == 0 && S_ISREG(st->st_mode)) return fd;
  const int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 || fstat(fd, st) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int SyncFd(int fd) {
#ifdef __APPLE__
  // fsync alone does not reach the disk on this platform.
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return fsync(fd) == 0 ? 0 : errno;
}

std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view kTemporaryMarker = ".tmp-";
constexpr size_t kTemporarySuffixLength = 12;

Error NotRegular(std::string_view path) {
  return Error(std::string(path) + " is not a regular file");
}

Error TooLarge(std::string_view path) {
  return Error(std::string(path) + " is larger than 64 MiB");
}

// The refusals of a file opened for reading, by what fstat says of it: a directory, anything
// but a regular file, one past kMaxFileSize.
Result<void> CheckReadable(const struct stat& st, std::string_view path) {
  if (S_ISDIR(st.st_mode)) return std::unexpected(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(NotRegular(path));
  if (st.st_size > static_cast<off_t>(kMaxFileSize)) return std::unexpected(TooLarge(path));
  return {};
}

// The error of a failed open. O_NOFOLLOW reports a link as ELOOP, which would read as a loop.
Error OpenError(const std::string& path, int err, Links links) {
  struct stat st;
  if (err == ELOOP && links == Links::kRefuse && lstat(path.c_str(), &st) == 0 &&
      S_ISLNK(st.st_mode)) {
    return Error(path + " is a symbolic link");
  }
  return PathError("open", path, err);
}

int NoFollowFlag(Links links) { return links == Links::kRefuse ? O_NOFOLLOW : 0; }

// Not a secret: only needs to differ between concurrent writers; O_EXCL settles collisions.
std::string RandomSuffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<uint64_t>(getpid()) << 32) ^
               (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBu;
  x ^= x >> 31;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(12, '0');
  for (char& c : out) {
    c = kHex[x & 0xF];
    x >>= 4;
  }
  return out;
}

}  // namespace

std::string SystemErrorText(int errnum) {
  std::string text = std::generic_category().message(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(SystemErrorText(errnum));
  return Error(std::move(text), errnum == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
}

Result<std::string> ReadFile(const std::string& path, Links links) {
  std::string content;
  KESTROM_TRY(ReadFileInto(path, content, links));
  return content;
}

Result<void> ReadFileInto(const std::string& path, std::string& content, Links links) {
  content.clear();
  struct stat st;
  int fd = OpenNoWait(path, O_RDONLY | O_CLOEXEC | NoFollowFlag(links), 0, &st);
  if (fd < 0) return std::unexpected(OpenError(path, errno, links));
  FdCloser closer(fd);
  if (auto ok = CheckReadable(st, path); !ok) return ok;
  // Files of the proc file system report size 0 and are read in chunks.
  const size_t size_hint = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  if (int err = ReadAll(fd, content, size_hint, kMaxFileSize); err != 0) {
    if (err == EFBIG) return std::unexpected(TooLarge(path));
    return std::unexpected(PathError("read", path, err));
  }
  return {};
}

Result<std::string> WriteTemporaryFor(const std::string& path, std::string_view content,
                                      Durability durability) {
  const std::string dir = DirName(path);
  // The permission bits of the file being replaced (a 0600 record stays private).
  struct stat old;
  const bool keep_mode = stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  std::string tmp;
  int fd = -1;
  // The leading dot keeps the temporary out of every record listing.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir + "/." + BaseName(path) + std::string(kTemporaryMarker) + RandomSuffix();
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno != EEXIST) return std::unexpected(PathError("open", path, errno));
  }
  if (fd < 0) return std::unexpected(PathError("open", path, EEXIST));

  FdCloser closer(fd);
  auto fail = [&](std::string_view op, int err) -> Result<std::string> {
    unlink(tmp.c_str());
    return std::unexpected(PathError(op, path, err));
  };
  if (keep_mode && fchmod(fd, old.st_mode & 0777) != 0) return fail("chmod", errno);
  if (int err = WriteAll(fd, content); err != 0) return fail("write", err);
  if (durability == Durability::kNow) {
    if (int err = SyncFd(fd); err != 0) return fail("sync", err);
  } else {
#ifdef __linux__
    // Start the write-back now, so that the caller's later sync mostly finds it done.
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  }
  if (int err = closer.Close(); err != 0) return fail("close", err);
  return tmp;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view content,
                             Durability durability) {
  KESTROM_TRY_ASSIGN(auto tmp, WriteTemporaryFor(path, content, durability));
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return std::unexpected(PathError("rename", path, err));
  }
  if (durability == Durability::kLater) return {};

  // The new content is in place; making the rename itself durable is best effort (some file
  // systems cannot sync a directory), so a failure here does not undo a successful write.
  int dir_fd = open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return {};
}

Result<void> SyncPath(const std::string& path) {
  const int fd = RetryOnInterrupt(
      [&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  FdCloser closer(fd);
  if (int err = SyncFd(fd); err != 0) return std::unexpected(PathError("sync", path, err));
  return {};
}

bool IsAtomicTemporaryName(std::string_view name) {
  if (name.size() < 2 + kTemporaryMarker.size() + kTemporarySuffixLength || name[0] != '.') {
    return false;
  }
  const std::string_view suffix = name.substr(name.size() - kTemporarySuffixLength);
  const std::string_view marker = name.substr(
      name.size() - kTemporarySuffixLength - kTemporaryMarker.size(), kTemporaryMarker.size());
  return marker == kTemporaryMarker && std::all_of(suffix.begin(), suffix.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

int RemoveStaleTemporaries(const std::string& dir, std::chrono::seconds max_age) {
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  DIR* listing = fdopendir(dir_fd);
  if (listing == nullptr) {
    close(dir_fd);
    return 0;
  }
  const time_t cutoff = time(nullptr) - static_cast<time_t>(max_age.count());
  int removed = 0;
  while (const dirent* e = readdir(listing)) {
    if (!IsAtomicTemporaryName(e->d_name)) continue;
    struct stat st;
    if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_mtime >= cutoff) {
      continue;
    }
    if (unlinkat(dir_fd, e->d_name, 0) == 0) ++removed;
  }
  closedir(listing);
  return removed;
}

Result<void> WriteFile(const std::string& path, std::string_view content) {
  struct stat st;
  int fd = OpenNoWait(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644, &st);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  FdCloser closer(fd);
  if (!S_ISREG(st.st_mode)) return std::unexpected(NotRegular(path));
  if (int err = WriteAll(fd, content); err != 0) {
    return std::unexpected(PathError("write", path, err));
  }
  if (int err = closer.Close(); err != 0) return std::unexpected(PathError("close", path, err));
  return {};
}

Result<AppendOnlyFile> AppendOnlyFile::Open(const std::string& path, Links links) {
  struct stat st;
  const int flags = O_APPEND | O_CREAT | O_CLOEXEC | NoFollowFlag(links);
  int fd = OpenNoWait(path, O_RDWR | flags, 0644, &st);
  // A log this user may append to but not read is still appended to.
  if (fd < 0 && errno == EACCES) fd = OpenNoWait(path, O_WRONLY | flags, 0644, &st);
  if (fd < 0) return std::unexpected(OpenError(path, errno, links));
  AppendOnlyFile file(fd, path);
  if (!S_ISREG(st.st_mode)) return std::unexpected(NotRegular(path));
  return file;
}

Result<void> AppendOnlyFile::Append(std::string_view data) {
  if (int err = WriteAll(fd_, data); err != 0) {
    return std::unexpected(PathError("write", path_, err));
  }
  return {};
}

Result<void> AppendOnlyFile::AppendLines(std::string_view data) {
  struct stat st;
  if (fstat(fd_, &st) != 0) return std::unexpected(PathError("read", path_, errno));
  char last = '\n';
  if (st.st_size > 0) {
    const ssize_t n = RetryOnInterrupt([&] { return pread(fd_, &last, 1, st.st_size - 1); });
    // Not readable (opened write-only): nothing to go by.
    if (n < 0 && errno != EBADF) return std::unexpected(PathError("read", path_, errno));
    if (n != 1) last = '\n';
  }
  if (last == '\n') return Append(data);
  std::string lines;
  lines.reserve(data.size() + 1);
  lines += '\n';
  lines += data;
  return Append(lines);
}

AppendOnlyFile::~AppendOnlyFile() {
  if (fd_ >= 0) close(fd_);
}

AppendOnlyFile::AppendOnlyFile(AppendOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

AppendOnlyFile& AppendOnlyFile::operator=(AppendOnlyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<void> AppendFile(const std::string& path, std::string_view data, Links links) {
  KESTROM_TRY_ASSIGN(auto file, AppendOnlyFile::Open(path, links));
  return file.Append(data);
}

Result<std::string> RenameAside(const std::string& path, std::string_view suffix) {
  const std::string base = path + std::string(suffix);
  std::string target = base;
  struct stat st;
  for (int n = 2; lstat(target.c_str(), &st) == 0; ++n) target = base + "-" + std::to_string(n);
  if (rename(path.c_str(), target.c_str()) != 0) {
    return std::unexpected(PathError("rename", path, errno));
  }
  return target;
}

namespace {

// Whether the entry of the directory open as dir_fd is a directory, following a symbolic link.
bool EntryIsDirectory(int dir_fd, const dirent* e) {
#ifdef DT_DIR
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) return false;
#endif
  struct stat st;
  return fstatat(dir_fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Reads fd to its end into the first bytes of buf, which only grows; returns 0 or the errno
// (EFBIG past kMaxFileSize) and the count in *used. size is the file's size as fstat gave it.
int ReadToEnd(int fd, std::string& buf, size_t* used, size_t size) {
  constexpr size_t kFirstBuffer = 16384;
  *used = 0;
  try {
    // Room for a byte more than the file holds, so that one read returns it all, short.
    const size_t first = std::max(kFirstBuffer, std::min(size, kMaxFileSize) + 1);
    if (buf.size() < first) buf.resize(first);
    for (;;) {
      if (*used > kMaxFileSize) return EFBIG;
      if (*used == buf.size()) buf.resize(buf.size() * 2);
      const size_t want = std::min(buf.size() - *used, kMaxTransfer);
      const ssize_t n = RetryOnInterrupt([&] { return read(fd, buf.data() + *used, want); });
      if (n < 0) return errno;
      if (n == 0) return 0;
      *used += static_cast<size_t>(n);
      // A short read that ends at the size fstat gave is the end: a scan of thousands of files
      // saves the read that would only see it again.
      if (static_cast<size_t>(n) < want && *used == size) return 0;
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::length_error&) {
    return ENOMEM;
  }
}

}  // namespace

Result<Directory> Directory::Open(std::string path) {
  const int fd =
      RetryOnInterrupt([&] { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  return Directory(fd, std::move(path));
}

Result<Directory::Entry> Directory::NextEntry() {
  // A directory removed while it is read reports ENOENT; it did exist, so not "not found".
  auto failed = [this] {
    return std::unexpected(Error(PathError("read", path_, errno).message()));
  };
  if (listing_ == nullptr) {
    listing_ = fdopendir(fd_);
    if (listing_ == nullptr) return failed();
  }
  for (;;) {
    errno = 0;
    const dirent* e = readdir(listing_);
    if (e == nullptr) {
      if (errno == 0) return Entry{};
      return failed();
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    return Entry{name, EntryIsDirectory(fd_, e)};
  }
}

Result<std::string_view> Directory::ReadFile(const char* name, std::string& buf,
                                             Links links) const {
  const int fd = RetryOnInterrupt(
      [&] { return openat(fd_, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | NoFollowFlag(links)); });
  if (fd < 0) {
    if (errno == ELOOP && links == Links::kRefuse) {
      struct stat st;
      if (fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return std::unexpected(Error(std::string(name) + " is a symbolic link"));
      }
      errno = ELOOP;
    }
    return std::unexpected(PathError("open", name, errno));
  }
  FdCloser closer(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return std::unexpected(PathError("stat", name, errno));
  KESTROM_TRY(CheckReadable(st, name));
  size_t used = 0;
  if (int err = ReadToEnd(fd, buf, &used, static_cast<size_t>(st.st_size)); err != 0) {
    if (err == EFBIG) return std::unexpected(TooLarge(name));
    return std::unexpected(PathError("read", name, err));
  }
  return std::string_view(buf.data(), used);
}

void Directory::Close() {
  if (listing_ != nullptr) {
    closedir(listing_);
  } else if (fd_ >= 0) {
    close(fd_);
  }
  listing_ = nullptr;
  fd_ = -1;
}

Directory::~Directory() { Close(); }

Directory::Directory(Directory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      listing_(std::exchange(other.listing_, nullptr)),
      path_(std::move(other.path_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    listing_ = std::exchange(other.listing_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<FileReader> FileReader::Open(const std::string& path, Links links) {
  struct stat st;
  const int fd = OpenNoWait(path, O_RDONLY | O_CLOEXEC | NoFollowFlag(links), 0, &st);
  if (fd < 0) return std::unexpected(OpenError(path, errno, links));
  FileReader reader(fd, static_cast<size_t>(std::max<off_t>(st.st_size, 0)), path);
  KESTROM_TRY(CheckReadable(st, path));
  return reader;
}

Result<std::size_t> FileReader::Read(char* data, std::size_t size) {
  const ssize_t n = RetryOnInterrupt([&] { return read(fd_, data, std::min(size, kMaxTransfer)); });
  if (n < 0) return std::unexpected(PathError("read", path_, errno));
  return static_cast<std::size_t>(n);
}

FileReader::~FileReader() {
  if (fd_ >= 0) close(fd_);
}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  KESTROM_TRY_ASSIGN(auto dir, Directory::Open(path));
  std::vector<DirEntry> entries;
  auto visited =
      dir.VisitEntries([&](const char* name, bool is_dir) { entries.push_back({name, is_dir}); });
  if (!visited) return std::unexpected(visited.error());
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<void> MkdirAll(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", path, ENOTDIR));
  }
  // Create the parent first (skipping trailing slashes), then this level.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    if (auto r = MkdirAll(path.substr(0, parent_end)); !r) return r;
  }
  if (mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Lost a race with another creator, which is fine as long as a directory is there now.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", path, err));
  }
  return {};
}

Result<void> RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return std::unexpected(PathError("remove", path, errno));
  return {};
}

bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

EntryType EntryTypeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return EntryType::kNone;
  return S_ISDIR(st.st_mode) ? EntryType::kDirectory : EntryType::kOther;
}

namespace {

// Whether CleanPath would return path as it is: every element but a leading root's non-empty and
// neither "." nor "..", no trailing "/". Most paths are built clean, and checking costs far less
// than cleaning.
bool IsClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  std::size_t at = path[0] == '/' ? 1 : 0;
  for (;;) {
    const std::size_t slash = path.find('/', at);
    const std::size_t length = (slash == std::string_view::npos ? path.size() : slash) - at;
    if (length == 0) return false;
    if (path[at] == '.' && (length == 1 || (length == 2 && path[at + 1] == '.'))) return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (IsClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t leading_dotdots = 0;  // ".." elements kept at the start of a relative path
  size_t pos = 0;
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view elem = path.substr(pos, next - pos);
    pos = next + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++leading_dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(part);
  }
  if (joined.empty() || IsClean(joined)) return joined;
  return CleanPath(joined);
}

Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::string cwd(256, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail("getwd: " + SystemErrorText(errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return CleanPath(cwd + "/" + path);
}

namespace {

// Resolves path (absolute and clean); follows counts the links followed so far.
Result<std::string> ResolveClean(const std::string& path, int follows) {
  constexpr int kMaxFollows = 40;  // as the kernel's own limit
  std::string resolved(PATH_MAX, '\0');
  if (realpath(path.c_str(), resolved.data()) != nullptr) {
    resolved.resize(std::strlen(resolved.c_str()));
    return resolved;
  }
  const int err = errno;
  // A missing component, or a file where a directory would be (creating it fails later, in its
  // own words): the rest is taken as it stands.
  if ((err != ENOENT && err != ENOTDIR) || path == "/") {
    return std::unexpected(PathError("resolve", path, err));
  }
  const std::string parent = DirName(path);
  auto base = ResolveClean(parent, follows);
  if (!base) return base;
  const std::string name = BaseName(path);
  std::string at = JoinPath({*base, name});
  struct stat st;
  if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
  // A dangling link: where it points is where a write through it would land.
  if (follows >= kMaxFollows) return std::unexpected(PathError("resolve", path, ELOOP));
  std::string target(PATH_MAX, '\0');
  const ssize_t n = readlink(at.c_str(), target.data(), target.size());
  if (n < 0) return std::unexpected(PathError("readlink", at, errno));
  target.resize(static_cast<size_t>(n));
  const std::string next = target.starts_with('/') ? CleanPath(target) : JoinPath({*base, target});
  return ResolveClean(next, follows + 1);
}

// The home directory of uid in /etc/passwd ("name:password:uid:gid:gecos:home:shell").
std::string PasswdHome(uid_t uid) {
  auto passwd_file = ReadFile("/etc/passwd");
  if (!passwd_file) return "";
  const std::string uid_text = std::to_string(uid);
  std::string_view rest = *passwd_file;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    std::string_view fields[7];
    size_t count = 0;
    while (count < 7) {
      const size_t colon = line.find(':');
      fields[count++] = line.substr(0, colon);
      if (colon == std::string_view::npos) break;
      line.remove_prefix(colon + 1);
    }
    if (count == 7 && fields[2] == uid_text && !fields[5].empty()) return std::string(fields[5]);
  }
  return "";
}

bool LinkedStatically() {
#ifdef __linux__
  // Only a dynamically linked program has an interpreter (the dynamic loader) mapped.
  return getauxval(AT_BASE) == 0;
#else
  return false;
#endif
}

}  // namespace

Result<std::string> ResolvePath(const std::string& path) {
  auto absolute = AbsolutePath(path);
  if (!absolute) return absolute;
  return ResolveClean(*absolute, 0);
}

Result<bool> ResolvesInside(const std::string& root, const std::string& path) {
  KESTROM_TRY_ASSIGN(auto resolved_root, ResolvePath(root));
  KESTROM_TRY_ASSIGN(auto resolved, ResolvePath(path));
  const std::string& r = resolved_root;
  if (resolved == r || r == "/") return true;
  return resolved.size() > r.size() && resolved.starts_with(r) && (resolved)[r.size()] == '/';
}

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  const uid_t uid = getuid();
  if (std::string home = PasswdHome(uid); !home.empty()) return home;
  if (LinkedStatically()) return "";
  if (const passwd* pw = getpwuid(uid); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "";
}

Result<std::string> ReadStdin() {
  std::string content;
  if (int err = ReadAll(STDIN_FILENO, content, 0, SIZE_MAX); err != 0) {
    return std::unexpected(PathError("read", "/dev/stdin", err));
  }
  return content;
}

void OpenMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so the lowest free number is fd itself.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace kestrom
