#!/usr/bin/env bash
# Fails when a C or C++ source file of the project differs from what
# clang-format makes of it with the project's .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter="${CLANG_FORMAT:-clang-format}"
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.c' '*.hpp')
if ! report="$("$formatter" --style=file --dry-run --Werror "${files[@]}" 2>&1)"; then
  echo "check-format: these files differ from .clang-format (run clang-format -i on them):" >&2
  grep -o '^[^:]*:[0-9]*:[0-9]*: error' <<<"$report" | cut -d: -f1 | sort -u | sed 's/^/  /' >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
