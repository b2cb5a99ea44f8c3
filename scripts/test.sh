#!/usr/bin/env bash
# Installs what is missing, builds corvel and its test suite, and runs the
# suite twice: once on an optimised build with warnings as errors, every
# header compiled on its own and the fault-injection hooks in; once under
# AddressSanitizer and UndefinedBehaviorSanitizer (clang), whose build also
# gives the fuzz harnesses their short run.
#   CORVEL_SKIP_SANITIZERS=1  skips the second build and the fuzz run
#   CORVEL_SKIP_FUZZ=1        skips only the fuzz run
set -euo pipefail
cd "$(dirname "$0")/.."

stage_start=$SECONDS
stage() {
  echo "test.sh: $1 done in $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}

# Fixtures made with LibreOffice are committed, so the suite itself needs
# only the build and runtime packages, and clang for the sanitizer build.
sanitize=1
[[ "${CORVEL_SKIP_SANITIZERS:-0}" == 1 ]] && sanitize=0
CORVEL_INSTALL_FUZZ_TOOLS=$sanitize scripts/install-deps.sh
stage "install"

# Every source file as .clang-format writes it, and every include within
# the module layering.
scripts/check-format.sh
python3 scripts/check-includes.py
stage "format and include checks"

jobs=$(nproc)

# -O2 without debug information: the suite's build is its slowest part,
# and nothing here is debugged from it.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DCORVEL_WERROR=ON -DCORVEL_TEST_HOOKS=ON -DCORVEL_CHECK_HEADERS=ON >/dev/null
cmake --build build/test -j "$jobs"
stage "build"
(cd build/test && ctest --output-on-failure -j "$jobs" --timeout 600)
stage "tests"

if ((sanitize)); then
  # One clang build serves both the sanitized suite and the fuzz harnesses:
  # -O1 keeps the sanitized runs quick, line tables keep reports readable.
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_DEBUG=-O1 -gline-tables-only" \
    -DCORVEL_SANITIZE=ON -DCORVEL_BUILD_FUZZ=ON -DCORVEL_TEST_HOOKS=ON >/dev/null
  cmake --build build/asan -j "$jobs"
  stage "sanitizer build"
  (cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     LSAN_OPTIONS="suppressions=$PWD/../../fuzz/lsan.supp" \
     ctest --output-on-failure -j "$jobs" --timeout 900)
  stage "sanitizer tests"
  if [[ "${CORVEL_SKIP_FUZZ:-0}" != 1 ]]; then
    CORVEL_FUZZ_BUILD=build/asan scripts/fuzz-smoke.sh
    stage "fuzz"
  fi
fi
