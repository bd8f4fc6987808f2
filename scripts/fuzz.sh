#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang 19 and runs each for a bounded time.
#
#   scripts/fuzz.sh                 every target, FUZZ_SECONDS (default 10) each
#   scripts/fuzz.sh record_decode   only the named targets (without the fuzz_ prefix)
#
# Each run starts from the committed seeds in fuzz/corpus/<target>/ and keeps what it learns in
# build/fuzz/corpus/<target>/ (the committed corpus is not touched). A crash leaves its input as
# build/fuzz/crash-<target>-*; to keep it as a regression test, copy it into fuzz/corpus/<target>/
# once it is fixed, since every run replays the whole seed corpus first.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${FUZZ_SECONDS:-10}
BUILD_DIR=${FUZZ_BUILD_DIR:-build/fuzz}
CXX_FUZZ=${CXX_FUZZ:-clang++-19}

if ! command -v "$CXX_FUZZ" >/dev/null || [ ! -d /usr/lib/llvm-19/lib/clang/19/lib/linux ] ||
   ! ls /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1; then
  if [ "$CXX_FUZZ" != clang++-19 ] && command -v "$CXX_FUZZ" >/dev/null; then
    :  # a compiler of the caller's choice; trust it to have the fuzzer runtime
  elif command -v apt-get >/dev/null; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    echo "fuzz: installing clang-19 libclang-rt-19-dev"
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq clang-19 \
      libclang-rt-19-dev >/dev/null
  else
    echo "fuzz: $CXX_FUZZ with its fuzzer runtime is required (set CXX_FUZZ to another clang)" >&2
    exit 1
  fi
fi

mkdir -p "$BUILD_DIR"
if ! { cmake -S fuzz -B "$BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER="$CXX_FUZZ" &&
       cmake --build "$BUILD_DIR" -j "$(nproc 2>/dev/null || echo 2)"; } >"$BUILD_DIR/build.log" 2>&1; then
  tail -n 60 "$BUILD_DIR/build.log" >&2
  echo "fuzz: build failed" >&2
  exit 1
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name#fuzz_}")
  done
fi

passed=0
failed=0
for target in "${targets[@]}"; do
  binary="$BUILD_DIR/fuzz_$target"
  seeds="fuzz/corpus/$target"
  work="$BUILD_DIR/corpus/$target"
  mkdir -p "$work"
  [ -d "$seeds" ] || mkdir -p "$seeds"
  log="$BUILD_DIR/fuzz_$target.log"
  echo "fuzz: $target for ${FUZZ_SECONDS}s"
  # rss_limit keeps a runaway input from taking the machine; timeout flags a hang.
  if "$binary" "$work" "$seeds" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$BUILD_DIR/crash-$target-" >"$log" 2>&1; then
    passed=$((passed + 1))
    grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/fuzz: $target /" || true
  else
    failed=$((failed + 1))
    echo "fuzz: $target FAILED; last lines of $log:" >&2
    tail -n 40 "$log" >&2
  fi
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
