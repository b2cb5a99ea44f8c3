#!/usr/bin/env bash
# Installs what is missing, builds corvel and its test suite, and runs the
# suite twice: once on a normal build, once under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

# Fixtures made with LibreOffice are committed, so the suite itself needs
# only the build and runtime packages (and clang for the fuzz runs).
scripts/install-deps.sh

# Every source file as .clang-format writes it (a second or two).
scripts/check-format.sh

jobs=$(nproc)

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/test -j "$jobs"
(cd build/test && ctest --output-on-failure -j "$jobs" --timeout 600)

if [[ "${CORVEL_SKIP_SANITIZERS:-0}" != 1 ]]; then
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVEL_SANITIZE=ON
  cmake --build build/asan -j "$jobs"
  (cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     LSAN_OPTIONS="suppressions=$PWD/../../fuzz/lsan.supp" \
     ctest --output-on-failure -j "$jobs" --timeout 900)
fi

if [[ "${CORVEL_SKIP_FUZZ:-0}" != 1 ]]; then
  scripts/fuzz-smoke.sh
fi
