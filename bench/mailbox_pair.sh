#!/usr/bin/env bash
# corvel against pffexport on the same mailboxes, and corvel's start-up
# against pdftotext, in paired runs: every round runs each side once, one
# after the other, so a busy moment of a shared machine falls on both.
#
#   bench/mailbox_pair.sh <corvel> [runs=5] [copies=40]
#
# Cases:
#   - every *.pst / *.ost of the corpus (one file per run): corvel with one
#     worker (CORVEL_BENCH_WORKERS) over a folder holding just that file, pffexport exporting its
#     items as text;
#   - "large": a folder of `copies` copies of every corpus mailbox, read by
#     one corvel run with one worker, and by pffexport once per file (it
#     takes one file per process). libpff cannot write mailboxes, so many
#     copies stand in for one big one: each copy is opened, indexed and
#     thread-scanned on its own, which costs corvel more than one mailbox
#     of the same size would;
#   - start-up: corvel over an empty folder, and over one small PDF against
#     pdftotext on that PDF.
# Each line shows the median wall time and median processor time (user +
# sys) of the rounds, the largest peak resident memory, and corvel's ratio
# to the tool (below 1: corvel took less). Messages are what corvel wrote,
# so the processor-time ratio is also the ratio per message. With
# CORVEL_BEFORE naming an earlier corvel binary, every round runs it too
# and the table shows it beside the current one. The numbers are only as
# quiet as the machine: check `uptime` first.
set -euo pipefail
corvel=$(realpath "${1:?usage: $0 <corvel> [runs] [copies]}")
runs=${2:-5}
copies=${3:-40}
# Workers of the corvel runs: 1 compares like with like (pffexport reads on
# one thread); CORVEL_BENCH_WORKERS=2 shows what a second core gives.
workers=${CORVEL_BENCH_WORKERS:-1}
before=${CORVEL_BEFORE:+$(realpath "$CORVEL_BEFORE")}
here=$(cd "$(dirname "$0")" && pwd)
corpus=${CORVEL_PST_CORPUS:-$here/../../shared/corpus}
command -v pffexport >/dev/null || { echo "pffexport not installed (pff-tools)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mapfile -t mailboxes < <(find "$corpus" -type f \( -iname '*.pst' -o -iname '*.ost' \) | sort)
((${#mailboxes[@]} > 0)) || { echo "no mailboxes under $corpus" >&2; exit 1; }

# One folder per case; corvel reads the folder, the tool each file in it.
cases=()
for m in "${mailboxes[@]}"; do
  name=$(basename "$m")
  mkdir -p "$work/in/$name"
  cp "$m" "$work/in/$name/"
  cases+=("$name")
done
mkdir -p "$work/in/large"
for ((i = 1; i <= copies; i++)); do
  for m in "${mailboxes[@]}"; do
    b=$(basename "$m")
    cp "$m" "$work/in/large/${b%.*}_$i.${b##*.}"
  done
done
cases+=("large")
mkdir -p "$work/in/empty"
pdf=${CORVEL_BENCH_PDF:-$(find "$corpus" -type f -iname '*.pdf' -size -64k | sort | head -n 1)}

# measure <label> <scratch> <command...>: appends "wall cpu rss" to
# $work/<label>; <scratch>, where the command writes, starts empty each time.
# The command is started directly (no shell in between, so none is timed)
# and its times come from the kernel's account of it, to the microsecond
# (/usr/bin/time rounds to 10 ms, as long as a small mailbox takes). Peak
# memory comes from a second run under /usr/bin/time: a process started
# from Python reports Python's own peak until it execs, which can hide a
# smaller one of its own.
measure() {
  local label=$1 scratch=$2
  shift 2
  local times
  rm -rf "$scratch" && mkdir -p "$scratch"
  times=$(python3 -c '
import os, sys, time
null = os.open(os.devnull, os.O_RDWR)
actions = [(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
start = time.perf_counter()
pid = os.posix_spawnp(sys.argv[1], sys.argv[1:], os.environ, file_actions=actions)
_, _, usage = os.wait4(pid, 0)
print(f"{time.perf_counter() - start:.4f} {usage.ru_utime + usage.ru_stime:.4f}")
' "$@")
  rm -rf "$scratch" && mkdir -p "$scratch"
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>&1 || true
  echo "$times $(tail -n 1 "$work/rss")" >>"$work/$label"
}

time_corvel() {  # time_corvel <label> <input folder> [binary]
  measure "$1" "$work/out" "${3:-$corvel}" "$2" "$work/out/run" --parallel "$workers" --quiet
}

# pffexport takes one file per process: a folder of several is exported by
# a shell loop, whose own start is timed with it (about 2 ms).
time_pffexport() {  # time_pffexport <label> <input folder>
  local files=("$2"/*)
  if ((${#files[@]} == 1)); then
    measure "$1" "$work/export" pffexport -q -m items -f text -t "$work/export/x" "${files[0]}"
  else
    measure "$1" "$work/export" bash -c 'for f in "${@:2}"; do
        pffexport -q -m items -f text -t "$1/$(basename "$f")" "$f" || true; done' \
      _ "$work/export" "${files[@]}"
  fi
}

for ((r = 1; r <= runs; r++)); do
  for c in "${cases[@]}"; do
    time_corvel "corvel.$c" "$work/in/$c"
    time_pffexport "pffexport.$c" "$work/in/$c"
    [[ -z $before ]] || time_corvel "before.$c" "$work/in/$c" "$before"
  done
  time_corvel "corvel.empty" "$work/in/empty"
  [[ -z $before ]] || time_corvel "before.empty" "$work/in/empty" "$before"
  if [[ -n $pdf ]]; then
    mkdir -p "$work/in/pdf"
    cp "$pdf" "$work/in/pdf/"
    time_corvel "corvel.pdf" "$work/in/pdf"
    measure "pdftotext.pdf" "$work/export" pdftotext -q "$pdf" -
    [[ -z $before ]] || time_corvel "before.pdf" "$work/in/pdf" "$before"
  fi
done

# Messages corvel wrote per case (items straight below the mailbox), from
# one last run's manifest.
messages() {
  rm -rf "$work/out"
  "$corvel" "$work/in/$1" "$work/out" --parallel 1 --quiet >/dev/null 2>&1 || true
  grep '"kind":"item"' "$work/out/hierarchy.manifest.jsonl" | grep -c '"depth":1,' || true
}

python3 - "$work" "$pdf" "${cases[@]}" <<'PY' 3< <(for c in "${cases[@]}"; do echo "$c $(messages "$c")"; done)
import os, statistics, sys
work, pdf, cases = sys.argv[1], sys.argv[2], sys.argv[3:]
counts = {}
for line in os.fdopen(3).read().splitlines():
    fields = line.split()
    if len(fields) == 2:
        counts[fields[0]] = fields[1]

def load(label):
    rows = [line.split() for line in open(os.path.join(work, label))]
    wall = statistics.median(float(r[0]) for r in rows)
    cpu = statistics.median(float(r[1]) for r in rows)
    rss = max(int(r[2]) for r in rows)
    return wall, cpu, rss

print(f"{'case':<22} {'msgs':>5} {'side':<10} {'wall s':>8} {'cpu s':>8} {'rss KiB':>9}"
      f" {'wall x':>7} {'cpu x':>7}")
has_before = os.path.exists(os.path.join(work, "before.empty"))
def pair(case, tool, msgs=""):
    tw, tc, tr = load(f"{tool}.{case}")
    sides = ["corvel"] + (["before"] if has_before else [])
    for n, side in enumerate(sides):
        cw, cc, cr = load(f"{side}.{case}")
        print(f"{case if n == 0 else '':<22} {msgs if n == 0 else '':>5} {side:<10} {cw:>8.4f}"
              f" {cc:>8.4f} {cr:>9} {cw / max(tw, 1e-4):>7.2f} {cc / max(tc, 1e-4):>7.2f}")
    print(f"{'':<22} {'':>5} {tool:<10} {tw:>8.4f} {tc:>8.4f} {tr:>9}")
for case in cases:
    pair(case, "pffexport", counts.get(case, ""))
for side in ["corvel"] + (["before"] if has_before else []):
    w, c, r = load(f"{side}.empty")
    print(f"{'empty tree':<22} {'':>5} {side:<10} {w:>8.4f} {c:>8.4f} {r:>9}")
if pdf:
    pair("pdf", "pdftotext")
PY
