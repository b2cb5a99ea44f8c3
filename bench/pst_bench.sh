#!/usr/bin/env bash
# Mailbox streaming beside pffexport on the same files. Copies the sample
# mailboxes N times into a scratch directory, then reports items, items per
# second and peak resident memory of
#   - pst_stream_bench (stream_pst over every file, sink that only counts),
#     at 1 copy and at N copies, to show memory does not grow with the
#     amount of mail, and
#   - pffexport (one process per file, exporting items as text into a
#     scratch directory), whose peak is the largest single process.
# Usage: bench/pst_bench.sh <pst_stream_bench binary> [copies=50]
# Build the binary in Release: cmake -DCMAKE_BUILD_TYPE=Release -DCORVEL_BUILD_BENCH=ON
set -euo pipefail
bench=${1:?usage: $0 <pst_stream_bench binary> [copies]}
copies=${2:-50}
here=$(cd "$(dirname "$0")" && pwd)
corpus=${CORVEL_PST_CORPUS:-$here/../../shared/corpus/pst}
[[ -d $corpus ]] || { echo "no sample mailboxes in $corpus" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fill() {  # fill <dir> <copies>
  mkdir -p "$1"
  for ((i = 1; i <= $2; i++)); do
    for f in "$corpus"/*.pst; do cp "$f" "$1/$(basename "$f" .pst)_$i.pst"; done
  done
}

run_stream() {  # run_stream <dir> <label>
  local log="$work/time.log" json="$work/out.json"
  CORVEL_PST_BENCH_DIR="$1" /usr/bin/time -v "$bench" --benchmark_format=json \
    >"$json" 2>"$log"
  python3 - "$json" "$log" "$2" <<'EOF'
import json, re, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
log = open(sys.argv[2]).read()
rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", log).group(1))
secs = b["real_time"] / 1000.0
print(f"{sys.argv[3]:<28} {int(b['mailboxes']):>9} {int(b['items']):>8} {secs:>9.3f} "
      f"{b['items'] / secs:>10.0f} {rss:>12}  (failed={int(b['failed'])})")
EOF
}

printf '%-28s %9s %8s %9s %10s %12s\n' run mailboxes items seconds items/s max_rss_kib
fill "$work/one" 1
fill "$work/many" "$copies"
run_stream "$work/one" "stream_pst x1"
run_stream "$work/many" "stream_pst x$copies"

if command -v pffexport >/dev/null; then
  files=("$work"/many/*.pst)
  mkdir -p "$work/export"
  start=$(date +%s.%N)
  peak=0
  for f in "${files[@]}"; do
    /usr/bin/time -v pffexport -q -m items -f text -t "$work/export/$(basename "$f" .pst)" "$f" \
      >/dev/null 2>"$work/pff.log" || true
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/pff.log")
    ((rss > peak)) && peak=$rss
  done
  end=$(date +%s.%N)
  # pffexport skips item kinds it cannot export; count what it wrote.
  exported=$(find "$work/export" -mindepth 1 -type d \
    \( -name 'Message[0-9]*' -o -name 'Appointment[0-9]*' -o -name 'Contact[0-9]*' \
       -o -name 'Task[0-9]*' -o -name 'Meeting[0-9]*' -o -name 'Note[0-9]*' \) \
    -not -path '*/Attachments/*' | wc -l)
  python3 -c "
import sys
copies, n, s, e, peak, items = sys.argv[1:]
secs = float(e) - float(s)
print(f\"{'pffexport x' + copies:<28} {n:>9} {items:>8} {secs:>9.3f} {int(items) / secs:>10.0f} {peak:>12}  (per process)\")
" "$copies" "${#files[@]}" "$start" "$end" "$peak" "$exported"
else
  echo "pffexport not installed (apt-get install pff-tools); comparison skipped"
fi
