// Runs a command and reports its peak resident set size. A child's high-water mark starts from
// the image it was forked from, so measuring from a large parent (the Python driver) would count
// the parent; this small program forks the command itself.
//
//   kestrom-bench-rss <report-file> <command> [args...]
//
// Standard streams are passed through; the report file gets "<peak bytes> <exit status>".
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <report-file> <command> [args...]\n", argv[0]);
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 1;
#ifdef __APPLE__
  const long long peak = usage.ru_maxrss;  // bytes
#else
  const long long peak = usage.ru_maxrss * 1024LL;  // KiB
#endif
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr) return 1;
  std::fprintf(report, "%lld %d\n", peak, code);
  std::fclose(report);
  return 0;
}
