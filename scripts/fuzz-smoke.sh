#!/usr/bin/env bash
# Runs each libFuzzer harness briefly, so a regression in a reader's
# handling of hostile bytes shows up in every test run. Long fuzzing
# sessions are run by hand with the same binaries.
#   FUZZ_SECONDS=N scripts/fuzz-smoke.sh
#   CORVEL_FUZZ_BUILD=<dir>  harnesses already built there (clang, with
#                            -DCORVEL_BUILD_FUZZ=ON); otherwise built here
set -euo pipefail
cd "$(dirname "$0")/.."

shopt -s nullglob
harnesses=(fuzz/*_fuzz.cpp)
if ((${#harnesses[@]} == 0)); then
  echo "fuzz-smoke: no harnesses"
  exit 0
fi

build=${CORVEL_FUZZ_BUILD:-}
if [[ -z $build ]]; then
  build=build/fuzz
  CORVEL_INSTALL_FUZZ_TOOLS=1 scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCORVEL_BUILD_FUZZ=ON -DCORVEL_BUILD_TESTS=OFF >/dev/null
fi
names=()
for src in "${harnesses[@]}"; do names+=("$(basename "$src" .cpp)"); done
cmake --build "$build" -j "$(nproc)" --target "${names[@]}"

seconds=${FUZZ_SECONDS:-10}
artifacts=$build/artifacts
mkdir -p "$artifacts"
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# One harness; its log is printed only when it fails.
run_one() {
  local name=$1 corpus seeds=()
  corpus=$(mktemp -d)
  [[ -d fuzz/corpus/$name ]] && seeds=("fuzz/corpus/$name")
  # A fixed seed keeps the short run repeatable from one test run to the next.
  if "$build/fuzz/$name" -seed=1 -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 \
       -print_final_stats=0 -artifact_prefix="$artifacts/$name-" "$corpus" "${seeds[@]}" \
       >"$corpus.log" 2>&1; then
    echo "fuzz-smoke: $name passed (${seconds}s)"
    rm -rf "$corpus" "$corpus.log"
    return 0
  fi
  echo "fuzz-smoke: $name FAILED"
  tail -40 "$corpus.log"
  rm -rf "$corpus" "$corpus.log"
  return 1
}

# As many harnesses at once as there are cores.
failed=0
pids=()
for name in "${names[@]}"; do
  run_one "$name" &
  pids+=($!)
  if ((${#pids[@]} >= $(nproc))); then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed
