#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each one briefly, so a
# regression in a reader's handling of hostile bytes shows up in every test
# run. Long fuzzing sessions are run by hand with the same binaries.
#   FUZZ_SECONDS=N scripts/fuzz-smoke.sh
set -euo pipefail
cd "$(dirname "$0")/.."

shopt -s nullglob
harnesses=(fuzz/*_fuzz.cpp)
if ((${#harnesses[@]} == 0)); then
  echo "fuzz-smoke: no harnesses"
  exit 0
fi

CORVEL_INSTALL_FUZZ_TOOLS=1 scripts/install-deps.sh
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCORVEL_BUILD_FUZZ=ON -DCORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$(nproc)"

seconds=${FUZZ_SECONDS:-10}
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
failed=0
for src in "${harnesses[@]}"; do
  name=$(basename "$src" .cpp)
  corpus=$(mktemp -d)
  seeds=()
  [[ -d fuzz/corpus/$name ]] && seeds=("fuzz/corpus/$name")
  echo "fuzz-smoke: $name for ${seconds}s"
  # A fixed seed keeps the short run repeatable from one test run to the next.
  if ! build/fuzz/fuzz/"$name" -seed=1 -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 \
       -print_final_stats=0 -artifact_prefix="$artifacts/$name-" "$corpus" "${seeds[@]}" >"$corpus.log" 2>&1; then
    echo "fuzz-smoke: $name FAILED"; tail -40 "$corpus.log"; failed=1
  fi
  rm -rf "$corpus" "$corpus.log"
done
exit $failed
