#!/usr/bin/env bash
# Runs the per-item output benchmark once per size in its own process and
# reports items per second and peak resident memory, to show that memory
# does not grow with the number of items beyond the manifest's id set.
# Usage: bench/output_memory.sh <path to output_bench>   (Release build)
set -euo pipefail
bench=${1:?usage: $0 <output_bench binary>}
printf '%-22s %8s %12s %12s\n' benchmark items items/s max_rss_kib
for name in BM_ItemOutput BM_ItemOutputNoLocal; do
  for n in 10000 50000 100000; do
    log=$(mktemp)
    /usr/bin/time -v "$bench" --benchmark_filter="^${name}/${n}/" --benchmark_format=json \
      >"$log.json" 2>"$log"
    rate=$(python3 -c 'import json,sys; b=json.load(open(sys.argv[1]))["benchmarks"][0]; print(int(b["items_per_second"]))' "$log.json")
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
    printf '%-22s %8s %12s %12s\n' "$name" "$n" "$rate" "$rss"
    rm -f "$log" "$log.json"
  done
done
