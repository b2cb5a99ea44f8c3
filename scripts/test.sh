#!/usr/bin/env bash
# Installs what is missing, builds corvel twice and runs the whole suite:
#  - the program as users build it (g++, optimised, warnings as errors,
#    every header compiled on its own);
#  - the program, the suite and the fuzz harnesses with clang under
#    AddressSanitizer and UndefinedBehaviorSanitizer (the fault-injection
#    hooks in). The suite runs there, so every test is
#    also a memory and undefined-behaviour check;
#  - then both programs run over the bundled sample (and the shared corpus
#    when present) and must write the same bytes, so the build users get
#    is held to what the suite proved; last, each fuzz harness runs briefly.
#   CORVEL_SKIP_FUZZ=1        skips only the fuzz run
set -euo pipefail
cd "$(dirname "$0")/.."

stage_start=$SECONDS
stage() {
  echo "test.sh: $1 done in $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}

# Fixtures made with LibreOffice are committed, so the suite itself needs
# only the build and runtime packages, and clang for the sanitized build.
CORVEL_INSTALL_FUZZ_TOOLS=1 scripts/install-deps.sh
stage "install"

# Every source file as .clang-format writes it, and every include within
# the module layering.
scripts/check-format.sh
python3 scripts/check-includes.py
stage "format and include checks"

jobs=$(nproc)

# -O2 without debug information, as the README's build; no tests here.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DCORVEL_WERROR=ON -DCORVEL_CHECK_HEADERS=ON -DCORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$jobs"
stage "build"

# One clang build serves the sanitized suite and the fuzz harnesses: -O1
# keeps the sanitized runs quick, line tables keep reports readable. Its
# sources compile in batches, which halves the build; the release build
# above compiles file by file, as users build, and the comparison below
# holds the two to the same outputs.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_DEBUG=-O1 -gline-tables-only" \
  -DCORVEL_SANITIZE=ON -DCORVEL_BUILD_FUZZ=ON -DCORVEL_TEST_HOOKS=ON -DCORVEL_UNITY_BUILD=ON >/dev/null
cmake --build build/asan -j "$jobs"
stage "sanitizer build"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   LSAN_OPTIONS="suppressions=$PWD/../../fuzz/lsan.supp" \
   ctest --output-on-failure -j "$jobs" --timeout 900)
stage "tests"

ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp" \
  scripts/compare-outputs.sh build/asan/corvel build/release/corvel
stage "release build writes what the tested build writes"

if [[ "${CORVEL_SKIP_FUZZ:-0}" != 1 ]]; then
  CORVEL_FUZZ_BUILD=build/asan scripts/fuzz-smoke.sh
  stage "fuzz"
fi
