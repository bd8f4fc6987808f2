/*
 * Tests the file, directory and path helpers against real files in temporary directories. Typical
 * cases prepare entries with plain system calls, call the helper, then compare content, permission
 * bits, directory listing and the exact error text. The error kind matters as much as the text, as
 * callers tell an absent file from other failures by it. Several tests change state shared by the
 * whole process, such as the umask, the working directory, HOME or standard input, and put it back
 * before they end, so they must not run in parallel threads of one process.
 */
#include "common/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/xorshift.h"

namespace kestrom {
namespace {

using ::kestrom::testing::ReadTextFile;
using ::kestrom::testing::TempDir;
using ::kestrom::testing::WriteTextFile;
using ::kestrom::testing::XorShift64;

// Drops the file type and keeps the permission bits together with setuid, setgid and sticky. If
// stat fails the test is marked failed and the zeroed struct yields 0.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Keeps the order ListDir returns. On an error the test is marked failed and the list is empty, so
// the caller can carry on.
std::vector<std::string> Names(const std::string& dir) {
  auto entries = ListDir(dir);
  EXPECT_TRUE(entries.has_value());
  std::vector<std::string> names;
  if (entries) {
    for (const auto& e : *entries) names.push_back(e.name);
  }
  return names;
}

// Sets the process umask for the scope of a test.
class ScopedUmask {
 public:
  // The system call returns the previous mask while setting the new one, and that is where the
  // value to restore comes from.
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

// Sets or removes an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may become invalid when the
    // variable is changed below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty old_ means the variable did not exist, which is restored by removing it; setting it
    // to "" would be a different state.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SystemErrorTextTest, LowerCasesTheSystemText) {
  EXPECT_EQ(SystemErrorText(ENOENT), "no such file or directory");
  // The format is operation, path, then the system text in lower case; the error texts expected
  // throughout these tests build on it.
  EXPECT_EQ(PathError("open", "/x/mission.json", ENOENT).message(),
            "open /x/mission.json: no such file or directory");
}

TEST(ReadFileTest, ReturnsExactBytesOfSmallAndLargeFiles) {
  TempDir dir;
  // The explicit length is needed because the second byte is a NUL, at which the constructor from
  // a plain literal would stop. The other bytes catch newline translation and treatment as text.
  std::string binary("a\0b\r\n\xff", 6);
  std::string large;
  // Counting upwards makes each line different, so a block that is lost, doubled or swapped while
  // reading changes the content.
  for (int i = 0; large.size() < 5'000'000; ++i) large += std::to_string(i) + "\n";
  for (const std::string& content : {std::string(), binary, large}) {
    WriteTextFile(dir.Sub("f"), content);
    auto read = ReadFile(dir.Sub("f"));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, content);
  }
}

#ifdef __linux__
// A reader that trusted the size reported by the system would return an empty string here; it has
// to read on until the end of input.
TEST(ReadFileTest, ReadsFilesWhoseSizeIsNotKnownUpFront) {
  // Files under /proc report size 0 but have content.
  auto read = ReadFile("/proc/self/status");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_NE(read->find("Pid:"), std::string::npos);
}
#endif

TEST(ReadFileTest, ReportsErrorsWithOperationAndPath) {
  TempDir dir;
  WriteTextFile(dir.Sub("file"), "x");
  ASSERT_EQ(symlink("missing.json", dir.Sub("dangling").c_str()), 0);
  struct Case {
    std::string path;
    std::string error;
    bool not_found;  // only an absent file is "not found"
    Links links = Links::kFollow;
  };
  // The dangling link gives two results: followed, its target is missing and the error is "not
  // found"; refused, the link itself is the problem and it is not. A path that goes through a
  // regular file also fails without counting as "not found".
  for (const Case& c : {
           Case{dir.Sub("missing.json"),
                "open " + dir.Sub("missing.json") + ": no such file or directory", true},
           Case{dir.Sub("dangling"), "open " + dir.Sub("dangling") + ": no such file or directory",
                true},
           Case{dir.Sub("dangling"), dir.Sub("dangling") + " is a symbolic link", false,
                Links::kRefuse},
           Case{dir.path(), "read " + dir.path() + ": is a directory", false},
           Case{dir.Sub("file/x"), "open " + dir.Sub("file/x") + ": not a directory", false},
       }) {
    auto read = ReadFile(c.path, c.links);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().message(), c.error);
    EXPECT_EQ(read.error().IsNotFound(), c.not_found) << c.error;
    // Starts with content to show that a buffer already in use is accepted; what it holds after a
    // failure is not checked.
    std::string into = "stale";
    auto read_into = ReadFileInto(c.path, into, c.links);
    ASSERT_FALSE(read_into.has_value()) << c.path;
    EXPECT_EQ(read_into.error().IsNotFound(), c.not_found) << c.error;
  }
}

TEST(ReadFileTest, ReportsPermissionDenied) {
  // Permission bits do not stop the superuser, so the read below would succeed and the test would
  // fail for no reason.
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  WriteTextFile(dir.Sub("secret"), "x");
  chmod(dir.Sub("secret").c_str(), 0);
  auto read = ReadFile(dir.Sub("secret"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "open " + dir.Sub("secret") + ": permission denied");
}

TEST(WriteFileAtomicTest, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  // Fixes the mask so that the expected mode does not depend on the environment: 0666 without 022
  // is 0644.
  ScopedUmask mask(022);
  const std::string path = dir.Sub("mission.json");
  ASSERT_TRUE(WriteFileAtomic(path, "a much longer first version").has_value());
  // Shorter than the first version, so a leftover tail of the old content would show up in the
  // comparison.
  ASSERT_TRUE(WriteFileAtomic(path, "second").has_value());
  EXPECT_EQ(ReadTextFile(path), "second");
  EXPECT_EQ(ModeOf(path), 0644u);
  // The listing must hold the target alone, which also proves that the temporary name was renamed
  // or removed.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"mission.json"});
}

TEST(WriteFileAtomicTest, AppliesUmaskAndWorksWithRelativePaths) {
  TempDir dir;
  // With this mask 0666 becomes 0600, so a mode set without regard to the umask would be noticed.
  ScopedUmask mask(077);
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The name has no slash, so there is no directory part to take from it for the temporary file.
  auto r = WriteFileAtomic("plain", "x");
  // Goes back before the result is checked, because a failing ASSERT returns from the test and
  // would leave the process in the temporary directory.
  ASSERT_EQ(chdir(old_cwd), 0);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(ReadTextFile(dir.Sub("plain")), "x");
  EXPECT_EQ(ModeOf(dir.Sub("plain")), 0600u);
}

TEST(WriteFileAtomicTest, FailureLeavesTargetAndDirectoryUntouched) {
  TempDir dir;
  auto missing = WriteFileAtomic(dir.Sub("nodir/mission.json"), "x");
  ASSERT_FALSE(missing.has_value());
  // The message names the path the caller asked for and not the temporary file that could not be
  // created.
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Sub("nodir/mission.json") + ": no such file or directory");

  // A directory in the target's place cannot be replaced; the temporary must not linger.
  ASSERT_EQ(mkdir(dir.Sub("taken").c_str(), 0755), 0);
  // Gives the directory content, so the last check can show that the failed replacement left it
  // alone.
  WriteTextFile(dir.Sub("taken/inside"), "keep");
  auto taken = WriteFileAtomic(dir.Sub("taken"), "x");
  ASSERT_FALSE(taken.has_value());
  // Searching backwards from position 0 tests for a prefix. The system's reason is left open, as
  // only the operation and the path are fixed by this test.
  EXPECT_EQ(taken.error().message().rfind("rename " + dir.Sub("taken") + ": ", 0), 0u)
      << taken.error().message();
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(ReadTextFile(dir.Sub("taken/inside")), "keep");
}

TEST(WriteFileTest, TruncatesExistingContent) {
  TempDir dir;
  ScopedUmask mask(022);
  const std::string path = dir.Sub("plan.md");
  ASSERT_TRUE(WriteFile(path, "long original content").has_value());
  // Writes less than before to the same path; without truncation the rest of the long text would
  // follow "short".
  ASSERT_TRUE(WriteFile(path, "short").has_value());
  EXPECT_EQ(ReadTextFile(path), "short");
  EXPECT_EQ(ModeOf(path), 0644u);

  auto r = WriteFile(dir.Sub("nodir/plan.md"), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "open " + dir.Sub("nodir/plan.md") + ": no such file or directory");
}

// The file does not exist at first, so the appending threads also race to create it.
TEST(AppendFileTest, ConcurrentAppendsNeverInterleaveWithinALine) {
  TempDir dir;
  const std::string path = dir.Sub("events.jsonl");
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes its own letter, 2000 times plus a newline, so a line mixed from two
      // threads contains two different letters.
      const std::string line = std::string(2000, static_cast<char>('a' + t)) + "\n";
      // Inside the lambda a failing ASSERT ends only this thread's work; the size check after the
      // join then fails as well.
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(AppendFile(path, line).has_value());
    });
  }
  for (auto& th : threads) th.join();

  const std::string content = ReadTextFile(path);
  // Checked before the lines are walked: 8 threads times 200 lines times 2001 bytes is 3,201,600,
  // so a lost or partial append is caught here.
  ASSERT_EQ(content.size(), size_t{kThreads} * kLines * 2001);
  for (size_t pos = 0; pos < content.size(); pos += 2001) {
    // Takes the first letter of each 2001-byte slot and demands that the whole slot repeats it and
    // ends in a newline. The order of the threads is left open.
    ASSERT_EQ(content.substr(pos, 2001), std::string(2000, content[pos]) + "\n") << pos;
  }
}

TEST(AppendFileTest, ReportsOpenFailure) {
  TempDir dir;
  auto r = AppendFile(dir.Sub("nodir/events.jsonl"), "x\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "open " + dir.Sub("nodir/events.jsonl") + ": no such file or directory");
}

TEST(ListDirTest, SortsByBytesAndClassifiesDirectoriesThroughSymlinks) {
  TempDir dir;
  for (const char* f : {"mst_b.json", "B", "a", "_x", "\xc3\xa9t\xc3\xa9", "file"}) {
    WriteTextFile(dir.Sub(f), "");
  }
  // A directory whose name looks like a data file, so the classification cannot rest on the name.
  ASSERT_EQ(mkdir(dir.Sub("mst_a.json").c_str(), 0755), 0);
  ASSERT_EQ(symlink("mst_a.json", dir.Sub("link_dir").c_str()), 0);
  ASSERT_EQ(symlink("file", dir.Sub("link_file").c_str()), 0);
  // A link without a target still has to be listed, as a non-directory, and must not make the
  // whole listing fail.
  ASSERT_EQ(symlink("nowhere", dir.Sub("link_dangling").c_str()), 0);

  auto entries = ListDir(dir.path());
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : *entries) got.emplace_back(e.name, e.is_dir);
  // Byte order puts B (0x42) before _ (0x5f) and a (0x61), and the UTF-8 name starting with 0xc3
  // last. Sorting by locale would give another order.
  const std::vector<std::pair<std::string, bool>> want = {
      {"B", false},
      {"_x", false},
      {"a", false},
      {"file", false},
      {"link_dangling", false},
      {"link_dir", true},
      {"link_file", false},
      {"mst_a.json", true},
      {"mst_b.json", false},
      {"\xc3\xa9t\xc3\xa9", false},
  };
  EXPECT_EQ(got, want);
}

TEST(ListDirTest, DistinguishesMissingDirectoryFromOtherErrors) {
  TempDir dir;
  WriteTextFile(dir.Sub("file"), "");
  auto missing = ListDir(dir.Sub("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Sub("missing") + ": no such file or directory");

  auto file = ListDir(dir.Sub("file"));
  ASSERT_FALSE(file.has_value());
  // A path that exists but is no directory must stay distinguishable from a missing one, or a
  // caller could treat it as an empty store.
  EXPECT_FALSE(file.error().IsNotFound());
  EXPECT_EQ(file.error().message(), "open " + dir.Sub("file") + ": not a directory");
}

TEST(DirectoryTest, ReadsFilesByNameIntoOneBufferThatOnlyGrows) {
  TempDir dir;
  std::string large;
  // Exceeds the 16 KB sizes tried before it, so the buffer has to grow again while earlier content
  // may still lie in it.
  for (int i = 0; large.size() < 100'000; ++i) large += std::to_string(i) + "\n";
  // Sizes around the first buffer too: a file that fills the room for it, or one byte of it less.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""},
      {"small", "abc"},
      {"first-less", std::string(16383, 'a')},
      {"first", std::string(16384, 'b')},
      {"first-more", std::string(16385, 'c')},
      {"large", large},
      {"after", "xy"}};
  for (const auto& [name, content] : files) WriteTextFile(dir.Sub(name), content);
  auto opened = Directory::Open(dir.path());
  ASSERT_TRUE(opened) << opened.error().message();
  // One buffer serves all the reads, so each result is compared before the next read reuses it.
  std::string buf;
  for (const auto& [name, content] : files) {
    auto read = opened->ReadFile(name.c_str(), buf, Links::kRefuse);
    ASSERT_TRUE(read) << read.error().message();
    // Two bytes are read last into a buffer still sized for the large file, so the length must
    // come from the returned value and not from the buffer.
    EXPECT_EQ(*read, content) << name;
    EXPECT_GE(buf.size(), content.size());
  }
  // Kept from the large file: a later short read does not shrink it.
  EXPECT_GE(buf.size(), large.size());
}

TEST(DirectoryTest, ReadFileRefusesWhatReadFileRefuses) {
  TempDir dir;
  WriteTextFile(dir.Sub("file"), "x");
  ASSERT_EQ(mkdir(dir.Sub("sub").c_str(), 0755), 0);
  // Nothing opens this pipe for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(dir.Sub("fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("file", dir.Sub("link").c_str()), 0);
  struct Case {
    const char* name;
    Links links;
    std::string error;  // "" when it reads
    bool not_found = false;
  };
  // The messages carry the bare entry name, as that is what the caller passed; the directory was
  // already resolved when it was opened.
  for (const Case& c : {
           Case{"missing", Links::kRefuse, "open missing: no such file or directory", true},
           Case{"sub", Links::kRefuse, "read sub: is a directory"},
           // Opened without waiting for a writer, and refused unread.
           Case{"fifo", Links::kRefuse, "fifo is not a regular file"},
           Case{"link", Links::kRefuse, "link is a symbolic link"},
           Case{"link", Links::kFollow, ""},
       }) {
    auto opened = Directory::Open(dir.path());
    ASSERT_TRUE(opened) << opened.error().message();
    std::string buf;
    auto read = opened->ReadFile(c.name, buf, c.links);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, "x");
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message(), c.error);
    EXPECT_EQ(read.error().IsNotFound(), c.not_found) << c.name;
  }
  // Opening the directory itself fails with the full path in the message, in contrast to the reads
  // inside it.
  auto missing = Directory::Open(dir.Sub("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(), "open " + dir.Sub("none") + ": no such file or directory");
}

TEST(DirectoryTest, VisitsEveryEntryOnceWhileItsFilesAreRead) {
  TempDir dir;
  for (const char* f : {"a", "b", ".hidden"}) WriteTextFile(dir.Sub(f), f);
  ASSERT_EQ(mkdir(dir.Sub("d").c_str(), 0755), 0);
  auto opened = Directory::Open(dir.path());
  ASSERT_TRUE(opened) << opened.error().message();
  std::vector<std::pair<std::string, std::string>> seen;  // name, content or "dir"
  std::string buf;
  // Reads files through the same object that is being listed, so a read must not disturb the
  // position of the listing. The expected result includes the hidden file but neither "." nor
  // "..".
  auto visited = opened->VisitEntries([&](const char* name, bool is_dir) {
    if (is_dir) {
      seen.emplace_back(name, "dir");
      return;
    }
    auto read = opened->ReadFile(name, buf);
    // The content is copied because the next call reuses the buffer. A read error is recorded as
    // text and then shows up in the comparison.
    seen.emplace_back(name, read ? std::string(*read) : read.error().message());
  });
  ASSERT_TRUE(visited) << visited.error().message();
  // The system gives directory entries in no fixed order, so they are sorted before comparing.
  std::sort(seen.begin(), seen.end());
  const std::vector<std::pair<std::string, std::string>> want = {
      {".hidden", ".hidden"}, {"a", "a"}, {"b", "b"}, {"d", "dir"}};
  EXPECT_EQ(seen, want);
}

TEST(FileReaderTest, ReadsInPiecesToTheEndAndRefusesWhatReadFileRefuses) {
  TempDir dir;
  const std::string content = "0123456789abcdefghij";
  WriteTextFile(dir.Sub("file"), content);
  auto reader = FileReader::Open(dir.Sub("file"), Links::kRefuse);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->Size(), content.size());
  std::string got;
  // Chosen so that the 20 bytes do not divide evenly: full reads take 7, 7 and 6 bytes, and then 0
  // marks the end.
  char piece[7];
  for (;;) {
    auto n = reader->Read(piece, sizeof piece);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    // Uses the returned count and not the array size, as the last piece is shorter.
    got.append(piece, *n);
  }
  EXPECT_EQ(got, content);

  ASSERT_EQ(mkfifo(dir.Sub("fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("file", dir.Sub("link").c_str()), 0);
  for (const std::string& path :
       {dir.Sub("missing"), dir.path(), dir.Sub("fifo"), dir.Sub("link")}) {
    auto refused = FileReader::Open(path, Links::kRefuse);
    ASSERT_FALSE(refused) << path;
    // Compares the two functions with each other instead of with fixed texts, so a change to one
    // message must be made in both.
    auto read = ReadFile(path, Links::kRefuse);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(refused.error().message(), read.error().message());
    EXPECT_EQ(refused.error().IsNotFound(), read.error().IsNotFound()) << path;
  }
}

TEST(MkdirAllTest, CreatesMissingParentsWithMode0755) {
  TempDir dir;
  ScopedUmask mask(022);
  // The doubled and the trailing slash must not produce an empty component. With umask 022 the
  // mode 0777 would also end up as the expected 0755.
  ASSERT_TRUE(MkdirAll(dir.Sub("a/b//c/")).has_value());
  EXPECT_TRUE(IsDirectory(dir.Sub("a/b/c")));
  EXPECT_EQ(ModeOf(dir.Sub("a")), 0755u);
  EXPECT_EQ(ModeOf(dir.Sub("a/b/c")), 0755u);
  EXPECT_TRUE(MkdirAll(dir.Sub("a/b")).has_value()) << "existing directory is fine";
}

TEST(MkdirAllTest, FailsWhenAFileIsInTheWay) {
  TempDir dir;
  WriteTextFile(dir.Sub("file"), "");
  // For both paths the error names the component in the way: "file/sub/deeper" is reported as
  // "file", where creation could not go on.
  for (const std::string& path : {dir.Sub("file"), dir.Sub("file/sub/deeper")}) {
    auto r = MkdirAll(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().message(), "mkdir " + dir.Sub("file") + ": not a directory");
  }
}

TEST(RemoveFileTest, RemovesAndReportsMissing) {
  TempDir dir;
  WriteTextFile(dir.Sub("f"), "");
  ASSERT_TRUE(RemoveFile(dir.Sub("f")).has_value());
  EXPECT_FALSE(PathExists(dir.Sub("f")));

  // A second removal is an error, but one of the "not found" kind, so a caller that only wants the
  // file gone can let it pass.
  auto again = RemoveFile(dir.Sub("f"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().IsNotFound());
  EXPECT_EQ(again.error().message(), "remove " + dir.Sub("f") + ": no such file or directory");
}

TEST(PathExistsTest, FollowsSymlinks) {
  TempDir dir;
  WriteTextFile(dir.Sub("f"), "");
  ASSERT_EQ(symlink("f", dir.Sub("to_file").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.Sub("dangling").c_str()), 0);
  EXPECT_TRUE(PathExists(dir.Sub("to_file")));
  // The link itself exists, but the question is answered for its target, so a dangling link counts
  // as absent.
  EXPECT_FALSE(PathExists(dir.Sub("dangling")));
  EXPECT_FALSE(IsDirectory(dir.Sub("f")));
  EXPECT_TRUE(IsDirectory(dir.path()));
}

TEST(EntryTypeOfTest, DoesNotFollowTheLastLink) {
  TempDir dir;
  WriteTextFile(dir.Sub("f"), "");
  ASSERT_EQ(mkdir(dir.Sub("d").c_str(), 0755), 0);
  ASSERT_EQ(symlink("d", dir.Sub("to_dir").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.Sub("dangling").c_str()), 0);
  // A link is kOther even when it leads to a directory. In "to_dir/." the link is no longer the
  // last component, so the system resolves it and the directory is seen. A path through a regular
  // file counts as kNone and not as an error.
  const std::vector<std::pair<std::string, EntryType>> cases = {
      {"missing", EntryType::kNone},
      {"f/x", EntryType::kNone},
      {"f", EntryType::kOther},
      {"d", EntryType::kDirectory},
      {"to_dir", EntryType::kOther},
      {"dangling", EntryType::kOther},
      {"to_dir/.", EntryType::kDirectory},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(EntryTypeOf(dir.Sub(name)), want) << name;
  }
}

TEST(CleanPathTest, CleansLexically) {
  // A relative path keeps the leading ".." it cannot cancel, so "a/../.." gives "..", while at the
  // root they vanish and "/.." gives "/". Names that merely contain dots, such as "..a" or "...",
  // are ordinary elements. Nothing here needs to exist: the result depends on the text alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"a//b///c/", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a/../b", "../../b"},
      {"/..", "/"},
      {"/../a/../../b", "/b"},
      {"/a/b/c/../../..", "/"},
      {"..a/.b/c..", "..a/.b/c.."},
      {"/a/b", "/a/b"},
      {"a", "a"},
      {"a/", "a"},
      {"/a/./b", "/a/b"},
      {"/a/b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"..", ".."},
      {"/.a/..b/...", "/.a/..b/..."},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << in;
    // Cleaning must be stable, so that paths cleaned a different number of times still compare
    // equal.
    EXPECT_EQ(CleanPath(want), want) << "cleaning " << want << " again";
  }
}

TEST(CleanPathTest, GeneratedPathsComeOutInTheCleanForm) {
  // Elements "", "." and ".." in every position, rooted or not: what comes out has no empty or
  // "." element, ".." only at the start of a relative path, and cleans to itself.
  const char* const elements[] = {"", ".", "..", "a", ".b", "..c"};
  // The fixed seed produces the same paths on each run, so a failure can be reproduced.
  XorShift64 random(0x5eed);
  for (int n = 0; n < 2000; ++n) {
    std::string path = random.Next() % 2 == 0 ? "/" : "";
    // Between 0 and 5 elements. Empty ones give doubled slashes, or a trailing slash when they
    // come last.
    const int count = static_cast<int>(random.Next() % 6);
    for (int i = 0; i < count; ++i) {
      if (i > 0) path += '/';
      path += elements[random.Next() % std::size(elements)];
    }
    const std::string clean = CleanPath(path);
    EXPECT_EQ(CleanPath(clean), clean) << path;
    // These two forms are complete results that break the element rules below: "/" leaves an empty
    // rest, and "." is itself a dot element.
    if (clean == "/" || clean == ".") continue;
    std::string_view rest = clean;
    const bool rooted = rest.starts_with('/');
    if (rooted) rest.remove_prefix(1);
    bool leading = !rooted;  // still among the leading ".." of a relative path
    // The bound includes the end of the string so that a trailing slash is caught: for "a/" the
    // next round starts at 2, the size, and finds an empty element. Without one, the position
    // moves past the end and the loop stops.
    for (std::size_t at = 0; at <= rest.size();) {
      // When no slash is left, find returns npos, and the minimum turns that into the end of the
      // string.
      const std::size_t slash = std::min(rest.find('/', at), rest.size());
      const std::string_view element = rest.substr(at, slash - at);
      EXPECT_FALSE(element.empty() || element == ".") << path << " -> " << clean;
      if (element == "..") {
        // For a rooted path this flag is false from the start, so a ".." anywhere in it fails.
        EXPECT_TRUE(leading) << path << " -> " << clean;
      } else {
        leading = false;
      }
      at = slash + 1;
    }
  }
}

TEST(JoinPathTest, JoinsAndCleans) {
  EXPECT_EQ(JoinPath({"/home/u", ".kestrom", "lr"}), "/home/u/.kestrom/lr");
  // A later part with a leading slash does not restart at the root; it is appended and the doubled
  // slash is cleaned away.
  EXPECT_EQ(JoinPath({"/home/u/", "/x/", "mission.json"}), "/home/u/x/mission.json");
  EXPECT_EQ(JoinPath({".", ".kestrom", "lr"}), ".kestrom/lr");
  EXPECT_EQ(JoinPath({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"a", "../.."}), "..");
  // With nothing to join the result stays empty, whereas CleanPath turns an empty path into ".".
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(AbsolutePathTest, ResolvesAgainstWorkingDirectory) {
  TempDir dir;
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto rel = AbsolutePath("a/./b/../c");
  auto dot = AbsolutePath(".");
  // Returns to the old directory before the first check that can leave the test, so that a failure
  // does not affect later tests.
  ASSERT_EQ(chdir(old_cwd), 0);
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(*rel, dir.path() + "/a/c");
  EXPECT_EQ(*dot, dir.path());
  // A path that is already absolute is only cleaned; the working directory plays no part.
  EXPECT_EQ(*AbsolutePath("/x//y/../z/"), "/x/z");
}

TEST(HomeDirTest, PrefersNonEmptyHomeOverUserDatabase) {
  {
    ScopedEnv home("HOME", "/some/home");
    EXPECT_EQ(HomeDir(), "/some/home");
  }
  std::string from_db;
  {
    ScopedEnv home("HOME", std::nullopt);
    // With HOME removed the answer has to come from the user database, so the account running the
    // tests needs an entry there.
    from_db = HomeDir();
  }
  EXPECT_FALSE(from_db.empty());
  ScopedEnv home("HOME", "");
  // An empty HOME is treated like a missing one; taking it literally would turn paths below it
  // into relative ones.
  EXPECT_EQ(HomeDir(), from_db);
}

TEST(ReadStdinTest, ReadsEverythingUntilEndOfInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Keeps the real standard input open under another number, because the next dup2 replaces
  // descriptor 0.
  const int saved = dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  close(fds[0]);

  std::string input;
  // Far more than a pipe holds, so the writing has to happen in its own thread: written here
  // first, it would block before ReadStdin could drain the pipe.
  for (int i = 0; input.size() < 3'000'000; ++i) input += "line " + std::to_string(i) + "\n";
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      // A write to a pipe may accept only part of the data, so the loop drops what was taken and
      // offers the rest.
      ssize_t n = write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // Closing the last write end is what signals the end of input; without it ReadStdin would wait
    // forever.
    close(fds[1]);
  });
  auto read = ReadStdin();
  writer.join();
  // Standard input is restored before the result is checked, so a failing ASSERT cannot leave
  // later tests reading from the drained pipe.
  dup2(saved, STDIN_FILENO);
  close(saved);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, input);
}

}  // namespace
}  // namespace kestrom
