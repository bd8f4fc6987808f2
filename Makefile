# Thin wrapper around the CMake presets.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

.PHONY: all setup build release test tsan lint demo install package clean format format-check

all: build

setup:
	@./scripts/setup.sh

build: setup
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS)

release: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

test: format-check build
	@ctest --preset debug -j $(JOBS)

# The manager's tests (the native-messaging host runs two threads) under ThreadSanitizer (build/tsan).
tsan: setup
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS)

# Programs, tests, benchmarks and fuzz targets built with clang-tidy beside the compiler
# (build/lint); any finding fails the build.
lint: setup
	@cmake --preset lint >/dev/null
	@cmake --build --preset lint -j $(JOBS)

# One whole mission, played against the task-service simulator with the release binaries.
demo: release
	@./scripts/demo.sh build/release

# PREFIX picks the installation prefix; DESTDIR, when set, stages the files under it.
install: release
	@DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)"

# A .tar.gz (and on Linux a .deb) in build/release.
package: release
	@cd build/release && cpack -C Release

# One clang-format release formats the tree: another one lays out some lines differently, so the
# check would fail on a machine that merely has another version. scripts/setup.sh installs it.
CLANG_FORMAT_MAJOR := 19
CLANG_FORMAT ?= $(shell command -v clang-format-$(CLANG_FORMAT_MAJOR) 2>/dev/null || \
	{ command -v brew >/dev/null && p="$$(brew --prefix llvm@$(CLANG_FORMAT_MAJOR) 2>/dev/null)/bin/clang-format" && \
	  [ -x "$$p" ] && echo "$$p"; } || command -v clang-format 2>/dev/null)

.PHONY: check-clang-format
check-clang-format:
	@v="$$($(CLANG_FORMAT) --version 2>/dev/null | sed -n 's/.*version \([0-9][0-9]*\)\..*/\1/p')"; \
	if [ "$$v" != "$(CLANG_FORMAT_MAJOR)" ]; then \
	  echo "clang-format $(CLANG_FORMAT_MAJOR) is required (found: $${v:-none}); scripts/setup.sh installs it" >&2; \
	  exit 1; \
	fi

format: check-clang-format
	@git ls-files '*.cpp' '*.h' | xargs $(CLANG_FORMAT) -i

format-check: setup check-clang-format
	@git ls-files '*.cpp' '*.h' | xargs $(CLANG_FORMAT) --dry-run -Werror

clean:
	@rm -rf build

# libFuzzer targets (clang 19, installed when missing); FUZZ_SECONDS per target, default 10.
.PHONY: fuzz
fuzz:
	@./scripts/fuzz.sh
