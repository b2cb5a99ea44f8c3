#!/usr/bin/env bash
# Checks that a shared library exports exactly the symbols listed (demangled,
# one per line) in the expectation file: hidden visibility must keep every
# helper and template instantiation out of the dynamic symbol table.
# Usage: check_exports.sh <library> <expected-symbols-file>
set -euo pipefail
lib=$1
expected=$2
# Sanitizer builds add their own instrumentation symbols; they are not ours.
actual=$(nm -DC --defined-only "$lib" | sed -E 's/^[0-9a-f]+ [A-Za-z] //' |
  grep -Ev '^_{2,3}(asan|odr_asan|ubsan|sancov|tsan)' | LC_ALL=C sort -u)
want=$(grep -v '^#' "$expected" | LC_ALL=C sort -u)
if [[ "$actual" != "$want" ]]; then
  echo "exported symbols of $lib differ from $expected:" >&2
  diff <(echo "$want") <(echo "$actual") >&2 || true
  exit 1
fi
echo "exports ok: $(echo "$actual" | wc -l) symbols"
