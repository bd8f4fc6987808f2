# Thin wrapper around the CMake presets.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

.PHONY: all setup build release test install clean format format-check

all: build

setup:
	@./scripts/setup.sh

build: setup
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS)

release: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

test: build
	@ctest --preset debug -j $(JOBS)

install: release
	@cmake --install build/release --prefix $(PREFIX)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

clean:
	@rm -rf build

# libFuzzer targets (clang 19, installed when missing); FUZZ_SECONDS per target, default 10.
.PHONY: fuzz
fuzz:
	@./scripts/fuzz.sh
