// Whole-file I/O. Error texts are the operating system's, as "<operation> <path>: <reason>" with
// the reason in lower case ("open /x/mission.json: no such file or directory").
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kestrom {

// The operating system's text for an errno value, first letter in lower case
// ("no such file or directory").
std::string SystemErrorText(int errnum);

// "<op> <path>: <SystemErrorText(errnum)>", the form of every error below.
Error PathError(std::string_view op, std::string_view path, int errnum);

// Reads the whole file. Fails for a directory. Sets *not_found (when given) and fails when the
// file does not exist.
Result<std::string> ReadFile(const std::string& path, bool* not_found = nullptr);

// ReadFile into content, which keeps its capacity from one call to the next: for callers that
// read many files in a row. On failure content is left unspecified.
Result<void> ReadFileInto(const std::string& path, std::string& content, bool* not_found = nullptr);

// Replaces the file atomically: writes a temporary file in the same directory, fsyncs it,
// renames it over path and fsyncs the directory. The replacement keeps the permission bits of
// the file it replaces; a new file gets 0644 (before umask). Being a new file, it is a new inode:
// other hard links keep the old content, and the directory must be writable.
Result<void> WriteFileAtomic(const std::string& path, std::string_view content);

// Truncates and writes the file in place (workspace documents). Mode 0644.
Result<void> WriteFile(const std::string& path, std::string_view content);

// Opens path in append mode (creating it 0644) and writes data with one write call.
Result<void> AppendFile(const std::string& path, std::string_view data);

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// Entries of a directory sorted by name in ascending byte order, without "." and "..".
// Sets *not_found (when given) and fails when the directory does not exist.
Result<std::vector<DirEntry>> ListDir(const std::string& path, bool* not_found = nullptr);

// Creates the directory and all missing parents with mode 0755.
Result<void> MkdirAll(const std::string& path);

// Removes a file; sets *not_found and fails when it does not exist.
Result<void> RemoveFile(const std::string& path, bool* not_found = nullptr);

bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);

// Joins with "/" and cleans the result (no doubled separators, no "." elements, ".." resolved
// lexically, no trailing "/"). Empty parts are skipped; when all are empty the result is "".
// CleanPath of "" is ".".
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string CleanPath(std::string_view path);

// Absolute form of path against the current directory, cleaned.
Result<std::string> AbsolutePath(const std::string& path);

// $HOME when set and non-empty, else the user database entry; empty when neither gives one.
std::string HomeDir();

// Reads all of standard input.
Result<std::string> ReadStdin();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Otherwise the next file or
// socket opened takes the lowest free number, and what is meant for standard output lands in it
// (or reading standard input reads it). Called first in main.
void OpenMissingStandardDescriptors();

}  // namespace kestrom
