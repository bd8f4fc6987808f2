// Whole-file I/O. Error texts are the operating system's, as "<operation> <path>: <reason>" with
// the reason in lower case ("open /x/mission.json: no such file or directory").
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace kestrom {

// The operating system's text for an errno value, first letter in lower case
// ("no such file or directory").
std::string SystemErrorText(int errnum);

// "<op> <path>: <SystemErrorText(errnum)>", the form of every error below; of kind kNotFound
// for ENOENT, so callers tell an absent file from one that cannot be read without the errno.
Error PathError(std::string_view op, std::string_view path, int errnum);

// No file this system reads is larger: a bigger one is planted or corrupt, and reading it
// whole would only exhaust memory.
inline constexpr std::size_t kMaxFileSize = std::size_t{64} << 20;

// Whether ReadFile opens a symbolic link's target. The store's own files are never links, so a
// link there is refused: following it would read or write outside the state directory.
enum class Links { kFollow, kRefuse };

// Reads the whole file, which must be a regular file of at most kMaxFileSize bytes, else
// "<path> is not a regular file" / "<path> is larger than 64 MiB" ("read <path>: is a
// directory" for a directory). The open never waits, so a FIFO or a device in place of a file
// cannot hang the caller. With Links::kRefuse a symbolic link fails with "<path> is a symbolic
// link". A file that does not exist fails with an error that IsNotFound().
Result<std::string> ReadFile(const std::string& path, Links links = Links::kFollow);

// ReadFile into content, which keeps its capacity from one call to the next: for callers that
// read many files in a row. On failure content is left unspecified.
Result<void> ReadFileInto(const std::string& path, std::string& content,
                          Links links = Links::kFollow);

// Replaces the file atomically: writes a temporary file in the same directory, fsyncs it,
// renames it over path and fsyncs the directory. The replacement keeps the permission bits of
// the file it replaces; a new file gets 0644 (before umask). Being a new file, it is a new inode:
// other hard links keep the old content, and the directory must be writable.
//
// Durability::kLater skips both syncs, so readers and a killed process see the old or the new
// content but a power cut may lose the new one: for a caller that keeps the content durably
// elsewhere (a redo journal) until it has called SyncPath on the file and its directory, which
// for many files costs far fewer flushes than syncing each as it is written.
enum class Durability { kNow, kLater };
Result<void> WriteFileAtomic(const std::string& path, std::string_view content,
                             Durability durability = Durability::kNow);

// The first half of WriteFileAtomic: writes content to a new temporary file in path's directory
// (the permission bits of the file at path kept, synced unless Durability::kLater) and returns
// the temporary's path, which IsAtomicTemporaryName accepts. The caller renames it over path or
// removes it. Errors as WriteFileAtomic's, naming path.
Result<std::string> WriteTemporaryFor(const std::string& path, std::string_view content,
                                      Durability durability = Durability::kNow);

// fsyncs the file or directory at path (not through a symbolic link). Errors: "open <path>:
// ...", "sync <path>: ...".
Result<void> SyncPath(const std::string& path);

// Whether name is a temporary file WriteFileAtomic makes for a file of that directory.
bool IsAtomicTemporaryName(std::string_view name);

// Removes the temporary files of WriteFileAtomic in dir (not below it) last modified more than
// max_age ago: what saves killed between creating and renaming them left behind. Younger ones
// may belong to a save in progress. Best effort; returns how many were removed.
int RemoveStaleTemporaries(const std::string& dir, std::chrono::seconds max_age);

// Truncates and writes the file in place (files outside the state directory and the workspace
// documents: those are replaced with WriteFileAtomic). Mode 0644. Anything but a regular file
// there fails with "<path> is not a regular file".
Result<void> WriteFile(const std::string& path, std::string_view content);

// A file open for appending (logs): every Append lands at its end, in one write call for data
// up to 1 GiB, so appends of concurrent writers never interleave inside one. Move-only; closed
// on destruction.
class AppendOnlyFile {
 public:
  // Opens path in append mode (and for reading its last byte, where permitted), creating it 0644.
  // Like WriteFile it accepts only a regular file
  // ("<path> is not a regular file"; the open never waits, so a FIFO fails instead of hanging);
  // with Links::kRefuse not a symbolic link ("<path> is a symbolic link"). Other errors:
  // "open <path>: <reason>".
  static Result<AppendOnlyFile> Open(const std::string& path, Links links = Links::kFollow);

  // Writes all of data at the end of the file. Error: "write <path>: <reason>".
  Result<void> Append(std::string_view data);
  // Append of whole lines (data ends with a line feed) that start on a line of their own: after
  // a torn last line (a write cut short) the same write begins with a line feed, so the new
  // lines are not glued onto it. Errors as Append's, and "read <path>: <reason>".
  Result<void> AppendLines(std::string_view data);

  ~AppendOnlyFile();
  AppendOnlyFile(AppendOnlyFile&& other) noexcept;
  AppendOnlyFile& operator=(AppendOnlyFile&& other) noexcept;
  AppendOnlyFile(const AppendOnlyFile&) = delete;
  AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

 private:
  AppendOnlyFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// AppendOnlyFile::Open and one Append.
Result<void> AppendFile(const std::string& path, std::string_view data,
                        Links links = Links::kFollow);

// Renames path to "<path><suffix>", or "<path><suffix>-2", "-3", ... when that name is taken,
// and returns the new name: for keeping a damaged file aside. Not atomic against another
// renamer: callers hold the lock that serializes writers of path. Error: "rename <path>: <reason>".
Result<std::string> RenameAside(const std::string& path, std::string_view suffix);

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// A directory held open, so that a scan lists it and reads many of its files without the path
// being resolved again for each. Move-only; closed on destruction.
class Directory {
 public:
  // Error: "open <path>: <reason>", one that IsNotFound() when it does not exist.
  static Result<Directory> Open(std::string path);

  // visit(const char* name, bool is_dir) for each entry in the order the file system lists
  // them, without "." and ".." (is_dir as ListDir has it). Once per Directory. Error: "read
  // <path>: <reason>" (never not-found: the directory did exist).
  template <typename Visit>
  Result<void> VisitEntries(Visit visit) {
    for (;;) {
      auto entry = NextEntry();
      if (!entry) return std::unexpected(entry.error());
      if (entry->name == nullptr) return {};
      visit(entry->name, entry->is_dir);
    }
  }

  // Reads the whole file name in this directory as ReadFile reads a path (the same limits; the
  // open never waits), into the first bytes of buf, and returns them. buf only grows, so a scan
  // reading file after file reuses its memory and never clears it. Errors name the file by name.
  Result<std::string_view> ReadFile(const char* name, std::string& buf,
                                    Links links = Links::kFollow) const;

  ~Directory();
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

 private:
  Directory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  struct Entry {
    const char* name = nullptr;  // nullptr after the last one
    bool is_dir = false;
  };
  Result<Entry> NextEntry();
  void Close();
  int fd_ = -1;
  DIR* listing_ = nullptr;  // owns fd_ once the entries are visited
  std::string path_;
};

// A file open for reading in pieces (a large index scanned chunk by chunk). Move-only; closed
// on destruction.
class FileReader {
 public:
  // Opens path as ReadFile does: a regular file of at most kMaxFileSize bytes, the open never
  // waits; with Links::kRefuse not a symbolic link. Errors as ReadFile's.
  static Result<FileReader> Open(const std::string& path, Links links = Links::kFollow);

  // The file's size when it was opened.
  std::size_t Size() const { return size_; }

  // Reads at most size bytes where the last read ended; 0 at the end of the file. Error:
  // "read <path>: <reason>".
  Result<std::size_t> Read(char* data, std::size_t size);

  ~FileReader();
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

 private:
  FileReader(int fd, std::size_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_ = -1;
  std::size_t size_ = 0;
  std::string path_;
};

// Entries of a directory sorted by name in ascending byte order, without "." and "..".
// A directory that does not exist fails with an error that IsNotFound().
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// Creates the directory and all missing parents with mode 0755.
Result<void> MkdirAll(const std::string& path);

// Removes a file; one that does not exist fails with an error that IsNotFound().
Result<void> RemoveFile(const std::string& path);

bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);

// What path names, a symbolic link counting as itself (not followed): nothing (or nothing that
// can be looked at), a directory, or anything else.
enum class EntryType { kNone, kDirectory, kOther };
EntryType EntryTypeOf(const std::string& path);

// Joins with "/" and cleans the result (no doubled separators, no "." elements, ".." resolved
// lexically, no trailing "/"). Empty parts are skipped; when all are empty the result is "".
// CleanPath of "" is ".".
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string CleanPath(std::string_view path);

// Absolute form of path against the current directory, cleaned.
Result<std::string> AbsolutePath(const std::string& path);

// path with every symbolic link resolved, like realpath(3), also when its last components do
// not exist yet (a file about to be created, a dangling link): those are appended to the
// resolved part as they are, a dangling link replaced by its target. Fails only on a loop or an
// error other than a missing component.
Result<std::string> ResolvePath(const std::string& path);

// Whether path, resolved, is root or lies below it (root resolved too).
Result<bool> ResolvesInside(const std::string& root, const std::string& path);

// $HOME when set and non-empty, else the current user's entry in /etc/passwd, else (in a
// dynamically linked program only) the user database; empty when none gives one. A statically
// linked program never asks the user database: its name-service modules would be loaded from
// the system's shared C library, which a static program cannot safely do.
std::string HomeDir();

// Reads all of standard input.
Result<std::string> ReadStdin();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Otherwise the next file or
// socket opened takes the lowest free number, and what is meant for standard output lands in it
// (or reading standard input reads it). Called first in main.
void OpenMissingStandardDescriptors();

}  // namespace kestrom
