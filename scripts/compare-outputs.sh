#!/usr/bin/env bash
# Runs two corvel binaries over the same input tree and compares everything
# they write: the manifest, the chunk export and every file of the item
# folders. Container temp directories get random names, so those names (and
# the chunk identifiers derived from such paths) are normalised first.
#
#   scripts/compare-outputs.sh <corvel-before> <corvel-after> [input_dir ...]
#
# Without input directories it compares the bundled sample and, when present,
# the shared corpus. Exits 0 when the outputs are identical. Runs use one
# worker; CORVEL_COMPARE_PARALLEL=n runs n workers and compares the line
# files sorted, since their lines then come in arrival order.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
before="$1"
after="$2"
shift 2
inputs=("$@")
if ((${#inputs[@]} == 0)); then
  inputs=("$here/sample")
  [[ -d "$here/../shared/corpus" ]] && inputs+=("$here/../shared/corpus")
fi

parallel="${CORVEL_COMPARE_PARALLEL:-1}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

normalise() {
  python3 - "$1" "$parallel" <<'PY'
import json, os, re, sys
root = sys.argv[1]
arrival_order = sys.argv[2] != "1"
temp = re.compile(r'(/temp/)[^/"]+')
def clean(value):
    if isinstance(value, str):
        return temp.sub(r'\1X', value)
    if isinstance(value, list):
        return [clean(v) for v in value]
    if isinstance(value, dict):
        out = {k: clean(v) for k, v in value.items()}
        # Chunk identifiers hash the file path when there is no message id.
        if '/temp/' in json.dumps(value) and 'chunk_id' in out:
            out.pop('document_id', None)
            out.pop('chunk_id', None)
        return out
    return value
for dirpath, dirnames, filenames in os.walk(root):
    dirnames[:] = [d for d in dirnames if not (dirpath == root and d == 'temp')]
    for name in filenames:
        path = os.path.join(dirpath, name)
        if name.endswith('.json') or name.endswith('.jsonl'):
            with open(path, encoding='utf-8') as f:
                text = f.read()
            if name.endswith('.jsonl'):
                lines = [json.dumps(clean(json.loads(l)), ensure_ascii=False, sort_keys=False)
                         for l in text.splitlines() if l.strip()]
                if arrival_order:
                    lines.sort()
                text = '\n'.join(lines) + '\n'
            else:
                text = temp.sub(r'\1X', text)
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)
        elif arrival_order and name == 'run.journal':
            # Byte offsets depend on the order; the finished files do not.
            with open(path, encoding='utf-8') as f:
                text = ''.join(sorted(l.split('\t')[0] + '\n' for l in f))
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)
PY
}

status=0
for input in "${inputs[@]}"; do
  name="$(basename "$input")"
  for side in before after; do
    bin="$before"; [[ $side == after ]] && bin="$after"
    # Both runs write to the same place: absolute paths appear in outputs.
    out="$work/run/$name"
    rc=0
    "$bin" "$input" "$out" --parallel "$parallel" --export-rag-jsonl >"$work/$side.$name.stdout" 2>"$work/$side.$name.stderr" || rc=$?
    echo "$rc" >"$out/.exit-status"
    normalise "$out"
    mkdir -p "$work/$side"
    mv "$out" "$work/$side/$name"
  done
  if diff -r "$work/before/$name" "$work/after/$name" >"$work/diff.$name"; then
    echo "identical: $input"
  else
    echo "DIFFERENT: $input"
    head -40 "$work/diff.$name"
    status=1
  fi
done
exit "$status"
