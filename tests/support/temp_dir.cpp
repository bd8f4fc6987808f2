/*
 * Creates and removes temporary directories and reads and writes small files for tests. A TempDir
 * owns the directory named by path_, and an empty path_ means it owns nothing, which is the state
 * after a failed creation or a move. Destruction and move assignment pass an owned path to
 * RemoveAll, which works down the tree. Failures to create, write or read are recorded as test
 * failures, except in TryReadTextFile, which returns nullopt.
 */
#include "tests/support/temp_dir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace kestrom::testing {
namespace {

void MakeParents(const std::string& path) {
  // Starts after the leading slash and leaves out the last component: "/a/b/c.txt" makes "/a" and
  // "/a/b". Errors are ignored, as most often the directory exists already; a real problem shows
  // up when the file is opened.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    mkdir(path.substr(0, pos).c_str(), 0755);
  }
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string templ = base + "/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer that ends
  // in a null byte.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << templ << ": " << std::strerror(errno);
    return;
  }
  char real[PATH_MAX];
  path_ = realpath(buf.data(), real) != nullptr ? std::string(real) : std::string(buf.data());
}

TempDir::~TempDir() {
  if (!path_.empty()) RemoveAll(path_);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) RemoveAll(path_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

std::string TempDir::Sub(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

void RemoveAll(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link to a directory is unlinked itself and its
  // target stays untouched.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A test may have taken away our permissions to provoke errors; restore them first.
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      // The names are collected and the directory closed before anything is deleted, so entries do
      // not change during the listing and deep trees do not pile up open descriptors.
      std::vector<std::string> names;
      while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(dir);
      for (const auto& name : names) RemoveAll(path + "/" + name);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void WriteTextFile(const std::string& path, std::string_view content) {
  MakeParents(path);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    ADD_FAILURE() << "cannot open " << path << " for writing: " << std::strerror(errno);
    return;
  }
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!file.flush()) ADD_FAILURE() << "cannot write " << path;
}

std::optional<std::string> TryReadTextFile(const std::string& path) {
  struct stat st;
  // Directories are refused here because opening one as a stream can succeed on Linux and would
  // then look like an empty file.
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  return std::move(content).str();
}

std::string ReadTextFile(const std::string& path) {
  auto content = TryReadTextFile(path);
  if (!content) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  return *content;
}

}  // namespace kestrom::testing
