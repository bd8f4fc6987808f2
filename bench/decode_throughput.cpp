// Decode throughput of a record file, in process: decodes it as a mission (or a milestone)
// repeatedly for about the given time and prints the bytes decoded per second, the best of five
// rounds so that a busy machine's pauses count less.
//
//   kestrom-bench-decode mission|milestone <file> [seconds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/fileio.h"
#include "kestrom-lr/state/types.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s mission|milestone <file> [seconds]\n", argv[0]);
    return 2;
  }
  const std::string_view kind = argv[1];
  auto text = kestrom::ReadFile(argv[2]);
  if (!text) {
    std::fprintf(stderr, "kestrom-bench-decode: %s\n", text.error().message().c_str());
    return 1;
  }
  const double seconds = argc > 3 ? std::strtod(argv[3], nullptr) : 1.0;
  auto decode = [&] {
    if (kind == "mission") return kestrom::lr::state::DecodeMission(*text).has_value();
    return kestrom::lr::state::DecodeMilestone(*text).has_value();
  };
  if (!decode()) {
    std::fprintf(stderr, "kestrom-bench-decode: %s does not decode\n", argv[2]);
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    long long n = 0;
    std::chrono::duration<double> elapsed{};
    do {
      if (!decode()) return 1;
      ++n;
      elapsed = Clock::now() - start;
    } while (elapsed.count() < seconds / 5);
    const double rate =
        static_cast<double>(text->size()) * static_cast<double>(n) / elapsed.count();
    best = std::max(best, rate);
  }
  std::printf("%.0f\n", best);
  return 0;
}
