#!/usr/bin/env bash
# Installs the build dependencies that are missing. Idempotent; silent when everything is present.
set -euo pipefail

need_apt=()
have_header() { [ -e "/usr/include/$1" ] || [ -e "/usr/local/include/$1" ]; }

case "$(uname -s)" in
  Linux)
    command -v cmake >/dev/null || need_apt+=(cmake)
    command -v ninja >/dev/null || need_apt+=(ninja-build)
    command -v g++ >/dev/null || need_apt+=(g++)
    command -v git >/dev/null || need_apt+=(git)
    have_header nlohmann/json.hpp || need_apt+=(nlohmann-json3-dev)
    have_header fmt/format.h || need_apt+=(libfmt-dev)
    have_header gtest/gtest.h || need_apt+=(libgtest-dev)
    have_header gmock/gmock.h || need_apt+=(libgmock-dev)
    have_header benchmark/benchmark.h || need_apt+=(libbenchmark-dev)
    have_header png.h || need_apt+=(libpng-dev)
    if [ ${#need_apt[@]} -gt 0 ]; then
      if ! command -v apt-get >/dev/null; then
        echo "setup: missing ${need_apt[*]}; install them with your package manager" >&2
        exit 1
      fi
      sudo_cmd=()
      [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
      echo "setup: installing ${need_apt[*]}"
      "${sudo_cmd[@]}" apt-get update -qq
      DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${need_apt[@]}" >/dev/null
    fi
    # Test tools: strace injects crashes at chosen system calls; Chromium runs the native-messaging
    # host and renders reports the way a user's browser does. Tests that need one skip without it.
    need_test=()
    command -v strace >/dev/null || need_test+=(strace)
    [ -x /usr/lib/chromium/chromium ] || need_test+=(chromium)
    if [ ${#need_test[@]} -gt 0 ] && command -v apt-get >/dev/null; then
      sudo_cmd=()
      [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
      echo "setup: installing ${need_test[*]}"
      if [ ${#need_apt[@]} -eq 0 ]; then "${sudo_cmd[@]}" apt-get update -qq || true; fi
      DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${need_test[@]}" \
        >/dev/null 2>&1 || echo "setup: could not install ${need_test[*]}; tests that need them skip"
    fi
    # node and npm run the MCP client test with the official client libraries.
    if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
      if command -v apt-get >/dev/null; then
        sudo_cmd=()
        [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
        echo "setup: installing nodejs npm"
        if [ ${#need_apt[@]} -eq 0 ]; then "${sudo_cmd[@]}" apt-get update -qq || true; fi
        DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq nodejs npm \
          >/dev/null 2>&1 || echo "setup: could not install nodejs and npm; the MCP client test needs them"
      fi
    fi
    # Mermaid, as code hosts render the Markdown report's graph, for the test that renders it in
    # Chromium: one pinned release from the npm registry, its script checked against a known digest
    # before it is kept. Without npm or on a mismatch the test skips.
    mermaid_version=11.17.2
    mermaid_sha256=581ed7d74bd9048d0e3a91363927d72ef22942d7722546b27f7cc29e35390eb8
    mermaid_dir="${XDG_CACHE_HOME:-$HOME/.cache}/kestrom/mermaid-$mermaid_version"
    if [ ! -f "$mermaid_dir/mermaid.min.js" ] && command -v npm >/dev/null; then
      mermaid_tmp=$(mktemp -d)
      if (cd "$mermaid_tmp" && npm pack "mermaid@$mermaid_version" --silent >/dev/null 2>&1 &&
        tar xzf "mermaid-$mermaid_version.tgz" package/dist/mermaid.min.js) &&
        echo "$mermaid_sha256  $mermaid_tmp/package/dist/mermaid.min.js" | sha256sum -c --status; then
        mkdir -p "$mermaid_dir"
        mv "$mermaid_tmp/package/dist/mermaid.min.js" "$mermaid_dir/mermaid.min.js"
      else
        echo "setup: could not fetch a checked mermaid $mermaid_version; its rendering test skips"
      fi
      rm -rf "$mermaid_tmp"
    fi
    # clang 19 builds the fuzz targets; where the distribution lacks it they are skipped.
    if ! command -v clang++-19 >/dev/null && command -v apt-get >/dev/null; then
      sudo_cmd=()
      [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
      if [ ${#need_apt[@]} -eq 0 ]; then "${sudo_cmd[@]}" apt-get update -qq || true; fi
      DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq clang-19 \
        libclang-rt-19-dev >/dev/null 2>&1 ||
        echo "setup: clang-19 is not available; the fuzz targets will be skipped"
    fi
    # clang-format 19 formats the tree (make format-check refuses another release).
    if ! command -v clang-format-19 >/dev/null && command -v apt-get >/dev/null; then
      sudo_cmd=()
      [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
      if [ ${#need_apt[@]} -eq 0 ]; then "${sudo_cmd[@]}" apt-get update -qq || true; fi
      DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq clang-format-19 \
        >/dev/null 2>&1 || echo "setup: clang-format-19 is not available; make format-check needs it"
    fi
    # clang-tidy 19 runs the lint build (make lint); older ones do not read the C++23 flags.
    if ! command -v clang-tidy-19 >/dev/null && command -v apt-get >/dev/null; then
      sudo_cmd=()
      [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
      if [ ${#need_apt[@]} -eq 0 ]; then "${sudo_cmd[@]}" apt-get update -qq || true; fi
      DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq clang-tidy-19 \
        >/dev/null 2>&1 || echo "setup: clang-tidy-19 is not available; make lint needs it"
    fi
    ;;
  Darwin)
    if ! command -v brew >/dev/null; then
      echo "setup: Homebrew is required on macOS (https://brew.sh)" >&2
      exit 1
    fi
    need_brew=()
    for pkg in cmake ninja nlohmann-json fmt googletest google-benchmark libpng llvm@19 node; do
      brew list --versions "$pkg" >/dev/null 2>&1 || need_brew+=("$pkg")
    done
    if [ ${#need_brew[@]} -gt 0 ]; then
      echo "setup: installing ${need_brew[*]}"
      brew install "${need_brew[@]}" >/dev/null
    fi
    ;;
  *)
    echo "setup: unsupported platform $(uname -s)" >&2
    exit 1
    ;;
esac

# The MCP client test's packages, exactly as tests/mcp/package-lock.json pins them; installed again
# only when the lock file changed since the last install.
mcp_tests=$(cd "$(dirname "$0")/.." && pwd)/tests/mcp
if command -v npm >/dev/null && { [ ! -f "$mcp_tests/node_modules/.package-lock.json" ] ||
  [ "$mcp_tests/package-lock.json" -nt "$mcp_tests/node_modules/.package-lock.json" ]; }; then
  echo "setup: installing the MCP test packages (npm ci)"
  (cd "$mcp_tests" && npm ci --no-audit --no-fund --silent >/dev/null) ||
    echo "setup: npm ci failed in tests/mcp; the MCP client test needs its packages" >&2
fi
