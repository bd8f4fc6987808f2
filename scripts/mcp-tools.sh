#!/usr/bin/env bash
# Writes the tool table of `kestrom-lr mcp --list-tools` into README.md, between its
# mcp-tools:begin and mcp-tools:end markers, so the README lists the tools the binary serves.
#
# Usage: scripts/mcp-tools.sh [KESTROM_LR]   (default: build/debug/kestrom-lr)
set -euo pipefail
cd "$(dirname "$0")/.."
lr=${1:-build/debug/kestrom-lr}
[ -x "$lr" ] || { echo "mcp-tools: no $lr (build it first)" >&2; exit 1; }
table=$(mktemp)
trap 'rm -f "$table" "$table.readme"' EXIT
"$lr" mcp --list-tools >"$table"
awk -v table="$table" '
  /<!-- mcp-tools:begin/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
  /<!-- mcp-tools:end -->/ { skip = 0 }
  !skip { print }
' README.md >"$table.readme"
cat "$table.readme" >README.md
