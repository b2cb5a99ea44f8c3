#!/usr/bin/env bash
# Installs what is missing, builds corvel (Release) and runs it.
#   scripts/run.sh <input_dir> <output_dir> [options]
# Without arguments it ingests the bundled sample tree into ./corvel-output.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEL_BUILD_TESTS=OFF -DCORVEL_WERROR=OFF >/dev/null
cmake --build "$root/build/release" --target corvel -j "$(nproc)"

if [[ $# -eq 0 ]]; then
  set -- "$root/sample" "$PWD/corvel-output"
  echo "No directories given: ingesting the bundled sample into $2"
fi
exec "$root/build/release/corvel" "$@"
