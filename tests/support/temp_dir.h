// Temporary directories and small file helpers for tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrom::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction,
// including subdirectories a test made unreadable. path() is the real path (no symlinks).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kestrom-test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string Sub(std::string_view relative) const;

 private:
  std::string path_;
};

// Removes path and everything below it; no error when it does not exist.
void RemoveAll(const std::string& path);

// Writes content to path, creating missing parent directories. Records a test failure on error.
void WriteTextFile(const std::string& path, std::string_view content);

// The file's contents; records a test failure and returns "" when it cannot be read.
std::string ReadTextFile(const std::string& path);

// The file's contents, or nullopt when it cannot be read (e.g. it does not exist).
std::optional<std::string> TryReadTextFile(const std::string& path);

}  // namespace kestrom::testing
