#!/usr/bin/env bash
# Peak memory and scratch space of small or plain inputs that expand a lot
# when read: a shared string used by many cells, a repeated spreadsheet
# cell, a file of NUL bytes, a very large message, an mbox of large
# messages, and a compressed text file that unpacks to gigabytes.
# Each case runs corvel alone on a tree holding only that file, under
# /usr/bin/time -v, while a poller records the largest size the scratch
# folder reached.
#
# Recorded on the 2-core build machine (Release, default options), peak RSS
# in KiB and the largest size of <output>/temp in KiB, before the item text
# cap and after it:
#   case   input         before: rss  scratch    after: rss  scratch
#   xlsx   1.9 KB              6844348        0        498588        0
#   ods    1.5 KB              7008904        0        498112        0
#   nul    100 MB              1863188        0        202952        0
#   eml    120 MB               830336        0        724772        0
#   mbox   30 x 40 MB          1470036        0        566640        0
#   gz     46 MB (13 GB)        692228 13281256        692244    97668
# Usage: bench/amplification.sh <corvel binary> [work dir] [case...]
#   cases: xlsx ods nul eml mbox gz (default: all)
set -euo pipefail
corvel=$(realpath "${1:?usage: $0 <corvel binary> [work dir] [case...]}")
work=${2:-$(mktemp -d)}
shift $(($# >= 2 ? 2 : 1))
cases=("$@")
[ ${#cases[@]} -eq 0 ] && cases=(xlsx ods nul eml mbox gz)
mkdir -p "$work"
work=$(realpath "$work")

make_case() {
  local name=$1 dir=$2
  mkdir -p "$dir"
  case $name in
    xlsx | ods)
      python3 - "$name" "$dir" <<'EOF'
import sys, zipfile
kind, out = sys.argv[1], sys.argv[2]
big = "A" * 1_000_000
if kind == "xlsx":
    cells = '<c t="s"><v>0</v></c>' * 1000
    parts = {
        "[Content_Types].xml": '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
        "xl/workbook.xml": '<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"/>',
        "xl/sharedStrings.xml": f'<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>{big}</t></si></sst>',
        "xl/worksheets/sheet1.xml": f'<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1">{cells}</row></sheetData></worksheet>',
    }
    path = f"{out}/shared.xlsx"
else:
    content = ('<?xml version="1.0"?><office:document-content '
               'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
               'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
               'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">'
               '<office:body><office:spreadsheet><table:table><table:table-row>'
               f'<table:table-cell table:number-columns-repeated="1024"><text:p>{big}</text:p>'
               '</table:table-cell></table:table-row></table:table></office:spreadsheet>'
               '</office:body></office:document-content>')
    parts = {"content.xml": content}
    path = f"{out}/repeated.ods"
with zipfile.ZipFile(path, "w") as z:
    if kind == "ods":
        z.writestr("mimetype", "application/vnd.oasis.opendocument.spreadsheet")
    for name, data in parts.items():
        z.writestr(name, data, compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)
EOF
      ;;
    nul) head -c 100000000 /dev/zero >"$dir/zeros.txt" ;;
    eml | mbox)
      python3 - "$name" "$dir" <<'EOF'
import sys
kind, out = sys.argv[1], sys.argv[2]
line = b"The quick brown fox jumps over the lazy dog, again and again.\n"
def message(n, size):
    head = (f"From: a{n}@example.org\nTo: b@example.org\nSubject: big {n}\n"
            f"Message-ID: <m{n}@example.org>\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n"
            "Content-Type: text/plain; charset=us-ascii\n\n").encode()
    return head + line * (size // len(line)) + b"\n"
if kind == "eml":
    with open(f"{out}/huge.eml", "wb") as f:
        f.write(message(1, 120_000_000))
else:
    with open(f"{out}/big.mbox", "wb") as f:
        for n in range(30):
            f.write(b"From a@example.org Mon Jan  1 10:00:00 2024\n")
            f.write(message(n, 40_000_000))
EOF
      ;;
    gz)
      # About 46 MB of gzip holding a text file of about 13 GB: one member
      # compressed once and repeated (a gzip file may hold many members).
      python3 - "$dir" <<'EOF'
import gzip, sys
line = b"A line of text that repeats itself over and over again to fill the file\n"
member = gzip.compress(line * (100_000_000 // len(line)), compresslevel=9)
with open(f"{sys.argv[1]}/bomb.txt.gz", "wb") as f:
    while f.tell() < 46_000_000:
        f.write(member)
EOF
      ;;
  esac
}

printf '%-6s %12s %14s %14s %8s\n' case input_bytes peak_rss_kib scratch_peak_kib status
for name in "${cases[@]}"; do
  dir=$work/$name
  [ -d "$dir/in" ] || make_case "$name" "$dir/in"
  rm -rf "$dir/out"
  log=$dir/time.log
  scratch_peak=0
  set +e
  /usr/bin/time -v "$corvel" "$dir/in" "$dir/out" --progress never >"$dir/stdout" 2>"$log" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [ -d "$dir/out/temp" ]; then
      used=$(du -sk "$dir/out/temp" 2>/dev/null | cut -f1)
      [ -n "$used" ] && [ "$used" -gt "$scratch_peak" ] && scratch_peak=$used
    fi
    sleep 0.5
  done
  wait "$pid"
  status=$?
  set -e
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  size=$(du -sb "$dir/in" | cut -f1)
  printf '%-6s %12s %14s %14s %8s\n' "$name" "$size" "$rss" "$scratch_peak" "$status"
done
