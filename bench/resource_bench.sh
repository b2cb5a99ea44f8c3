#!/bin/sh
# Peak memory and time of corvel on three amplifying inputs: a tiny PDF with
# one 5000x5000 pt page (OCR on), a PDF of 300 blank pages (OCR on) and a
# ZIP of 150,000 empty entries. Measured with /usr/bin/time -v; not a test.
# Usage: bench/resource_bench.sh [path/to/corvel]
set -eu
corvel=$(realpath "${1:-build/corvel}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - <<'PY'
import os, zipfile

def pdf(path, pages, width, height):
    objs = ["<< /Type /Catalog /Pages 2 0 R >>"]
    kids = " ".join("%d 0 R" % (3 + i) for i in range(pages))
    objs.append("<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages))
    for _ in range(pages):
        objs.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] >>" % (width, height))
    out = b"%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objs):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (i + 1, body.encode())
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").write(out)

pdf("huge/page.pdf", 1, 5000, 5000)
pdf("blank/pages.pdf", 300, 612, 792)
os.makedirs("entries", exist_ok=True)
with zipfile.ZipFile("entries/many.zip", "w") as z:
    for i in range(150000):
        z.writestr("e%06d.docx" % i, b"")
PY
ls -l huge/page.pdf blank/pages.pdf entries/many.zip

run() {
    name=$1
    shift
    /usr/bin/time -v "$corvel" "$@" >/dev/null 2>"$name.time" || true
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$name.time")
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$name.time")
    printf '%-22s peak RSS %8s KiB  wall %s\n' "$name" "$rss" "$wall"
    rm -rf out-"$name"
}
run huge-page huge out-huge-page --ocr on
run 300-blank-pages blank out-300-blank-pages --ocr on
run 150000-entries entries out-150000-entries
