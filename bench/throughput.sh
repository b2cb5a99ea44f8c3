#!/usr/bin/env bash
# Whole-process throughput of corvel beside the standard command-line tools,
# on the mixed corpus of bench/make_mixed_corpus.sh (built on first use).
#
#   bench/throughput.sh <corvel> [corpus_dir] [runs=3]
#
# Every round runs each case once, one after the other (so a busy moment of
# the machine spreads over all cases rather than hitting one); the table
# shows the median wall time of the rounds and the largest peak resident
# memory (/usr/bin/time; for a tool started once per file, the largest
# single process), with the cores kept busy (processor time over wall time)
# for the whole-corpus runs. CORVEL_BENCH_WHOLE_ONLY=1 runs only those.
# Cases:
#   - the whole corpus at --parallel 1 and --parallel 2, and the ratio;
#   - per format, corvel at --parallel 1 over that format's folder against
#     a tool run once per file on the same files: pdftotext (pdf),
#     antiword (doc), xls2csv (xls), catppt (ppt), docx2txt (docx),
#     xlsx2csv (xlsx), unzip -p of the slide XML (pptx, reading only: no
#     text extraction), and pffexport exporting mailboxes as text (pst).
# Ratios below 1 mean corvel took less time. With CORVEL_BEFORE naming an
# earlier corvel binary, each round also runs it over the whole corpus at 1
# and 2 workers, and the table compares the two builds. The numbers are
# only as quiet as the machine: check `uptime` first.
set -euo pipefail
corvel=$(realpath "${1:?usage: $0 <corvel> [corpus_dir] [runs]}")
here=$(cd "$(dirname "$0")" && pwd)
corpus=${2:-${CORVEL_MIXED_CORPUS:-${TMPDIR:-/tmp}/corvel-mixed-corpus}}
runs=${3:-3}
before=${CORVEL_BEFORE:+$(realpath "$CORVEL_BEFORE")}
[[ -f $corpus/.complete ]] || "$here/make_mixed_corpus.sh" "$corpus"
corpus=$(realpath "$corpus")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# tool name, corpus folder, command run with each file as "$1".
tools=(
  "pdftotext|pdf|pdftotext -q \"\$1\" -"
  "antiword|doc|antiword \"\$1\""
  "xls2csv|xls|xls2csv \"\$1\""
  "catppt|ppt|catppt \"\$1\""
  "docx2txt|docx|docx2txt < \"\$1\""
  "xlsx2csv|xlsx|xlsx2csv -a \"\$1\""
  "unzip-p|pptx|unzip -p \"\$1\" 'ppt/slides/*.xml'"
  "pffexport|pst|rm -rf \"$work\"/pff*; pffexport -q -f text -t \"$work/pff\" \"\$1\""
)

# measure <label> <command...>: appends "label seconds peak_kb" to results.
measure() {
  local label=$1
  shift
  rm -rf "$work/out" "$work/pff"*
  if ! /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$@" >/dev/null 2>"$work/stderr"; then
    # corvel exits 1 when some file failed; that is part of the run.
    [[ $1 == "$corvel" || $1 == "$before" ]] || { echo "failed: $label" >&2; tail -3 "$work/stderr" >&2; }
  fi
  echo "$label $(tail -1 "$work/time")" >>"$work/results"
}

# One script per tool: the tool once per file of its folder, in name order.
mkdir "$work/tools"
for row in "${tools[@]}"; do
  IFS='|' read -r tool folder command <<<"$row"
  cat >"$work/tools/$tool.sh" <<EOF
find "$corpus/$folder" -type f | sort | while IFS= read -r f; do
  set -- "\$f"
  $command >/dev/null 2>&1 || true
done
EOF
done

echo "corpus: $corpus ($(find "$corpus" -type f ! -name .complete | wc -l) files," \
  "$(du -sh "$corpus" | cut -f1)); load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for ((r = 1; r <= runs; r++)); do
  echo "round $r of $runs" >&2
  measure "all:p1" "$corvel" "$corpus" "$work/out" --parallel 1
  measure "all:p2" "$corvel" "$corpus" "$work/out" --parallel 2
  if [[ -n $before ]]; then
    measure "before:p1" "$before" "$corpus" "$work/out" --parallel 1
    measure "before:p2" "$before" "$corpus" "$work/out" --parallel 2
  fi
  [[ ${CORVEL_BENCH_WHOLE_ONLY:-0} == 1 ]] && continue
  for row in "${tools[@]}"; do
    IFS='|' read -r tool folder command <<<"$row"
    measure "$folder:corvel" "$corvel" "$corpus/$folder" "$work/out" --parallel 1
    measure "$folder:$tool" sh "$work/tools/$tool.sh"
  done
done

python3 - "$work/results" <<'PY'
import os, statistics, sys
times, peaks, cpu = {}, {}, {}
for line in open(sys.argv[1]):
    label, secs, kb, user, system = line.split()
    times.setdefault(label, []).append(float(secs))
    cpu.setdefault(label, []).append(float(user) + float(system))
    peaks[label] = max(peaks.get(label, 0), int(kb))
med = {k: statistics.median(v) for k, v in times.items()}
# Processor time over wall time: 2.0 would be both cores busy throughout.
busy = {k: statistics.median(c) / statistics.median(times[k]) for k, c in cpu.items()}
mb = lambda k: peaks[k] / 1024
print(f"{'case':<22}{'median s':>10}{'peak MB':>9}   {'against':<22}{'median s':>10}"
      f"{'peak MB':>9}{'ratio':>8}")
p1, p2 = "all:p1", "all:p2"
print(f"{'corvel --parallel 2':<22}{med[p2]:>10.2f}{mb(p2):>9.1f}   {'corvel --parallel 1':<22}"
      f"{med[p1]:>10.2f}{mb(p1):>9.1f}{med[p1] / med[p2]:>7.2f}x")
for w in ("1", "2"):
    b, a = f"before:p{w}", f"all:p{w}"
    if b in med:
        print(f"{'corvel --parallel ' + w:<22}{med[a]:>10.2f}{mb(a):>9.1f}   {'before --parallel ' + w:<22}"
              f"{med[b]:>10.2f}{mb(b):>9.1f}{med[a] / med[b]:>8.2f}")
if "before:p1" in med:
    print(f"{'before: 2 workers':<22}{med['before:p2']:>10.2f}{mb('before:p2'):>9.1f}   "
          f"{'before: 1 worker':<22}{med['before:p1']:>10.2f}{mb('before:p1'):>9.1f}"
          f"{med['before:p1'] / med['before:p2']:>7.2f}x")
for label in times:
    folder, who = label.split(":")
    if folder in ("all", "before") or who == "corvel":
        continue
    mine = f"{folder}:corvel"
    print(f"{'corvel ' + folder:<22}{med[mine]:>10.2f}{mb(mine):>9.1f}   {who:<22}"
          f"{med[label]:>10.2f}{mb(label):>9.1f}{med[mine] / med[label]:>8.2f}")
print("(rows ending in x: speed-up of 2 workers over 1; other rows: time / time of the right)")
print(f"cores busy (cpu time / wall time): --parallel 1 {busy[p1]:.2f}, --parallel 2 {busy[p2]:.2f};"
      f" fastest of {len(times[p1])} rounds: {min(times[p1]):.2f} s and {min(times[p2]):.2f} s")
# The two runs of one round ran side by side, so their ratio shows how much
# of the spread above is the machine's.
paired = sorted(a / b for a, b in zip(times[p1], times[p2]))
print(f"speed-up within each round: median {statistics.median(paired):.2f}x,"
      f" from {paired[0]:.2f}x to {paired[-1]:.2f}x")
# Both runs do the same processor work, so two workers can at best be
# faster by the cores they may keep busy (two workers and the writer: three
# threads, and no more than the machine has) over those one worker already
# keeps busy, its writer overlapping it.
cores = min(3, os.cpu_count() or 1)
print(f"ceiling with {cores} cores busy throughout: {cores / busy[p1]:.2f}x"
      f" (processor time: --parallel 1 {statistics.median(cpu[p1]):.2f} s,"
      f" --parallel 2 {statistics.median(cpu[p2]):.2f} s)")
PY
