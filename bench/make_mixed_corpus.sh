#!/usr/bin/env bash
# Builds the mixed throughput corpus: LibreOffice-made documents (docx, doc,
# xlsx, xls, pptx, ppt and PDF, N of each, in COPIES copies), the sample
# messages, mailboxes, images and archives of the shared corpus (messages
# and mailboxes in several copies), and ZIP files of office documents.
# Generating takes LibreOffice a few minutes; an existing corpus is kept,
# and CORVEL_OFFICE_CORPUS may name documents made earlier (the layout
# make_office_corpus.py writes, plus a pdf/ folder).
#
#   bench/make_mixed_corpus.sh <out_dir> [N=40] [COPIES=3]
set -euo pipefail
out=${1:?usage: $0 <out_dir> [N] [COPIES]}
n=${2:-40}
copies=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
shared=${CORVEL_SHARED_CORPUS:-$here/../../shared/corpus}
[[ -d $shared ]] || { echo "no shared corpus in $shared" >&2; exit 1; }

if [[ -f $out/.complete ]]; then
  echo "corpus already built: $out" >&2
  exit 0
fi
rm -rf "$out"
mkdir -p "$out"
gen=$(mktemp -d)
trap 'rm -rf "$gen"' EXIT

if [[ -n ${CORVEL_OFFICE_CORPUS:-} ]]; then
  ln -s "$(cd "$CORVEL_OFFICE_CORPUS" && pwd)" "$gen/office"
else
  python3 "$here/make_office_corpus.py" "$gen/office" "$n"
  mkdir -p "$gen/office/pdf"
  soffice "-env:UserInstallation=file://$gen/profile" --headless --convert-to pdf \
    --outdir "$gen/office/pdf" "$gen"/office/docx/*.docx >/dev/null 2>&1
fi

for ((c = 1; c <= copies; c++)); do
  for dir in "$gen"/office/*/; do
    kind=$(basename "$dir")
    mkdir -p "$out/$kind/copy$c"
    cp "$dir"/* "$out/$kind/copy$c/"
  done
done

# Messages ten times, mailboxes five times, images and archives once.
for ((c = 1; c <= 10; c++)); do
  mkdir -p "$out/msg/copy$c"
  cp "$shared"/msg/*.msg "$out/msg/copy$c/"
done
for ((c = 1; c <= 5; c++)); do
  mkdir -p "$out/pst/copy$c"
  cp "$shared"/pst/*.pst "$out/pst/copy$c/"
done
mkdir -p "$out/images" "$out/archives"
cp "$shared"/images/* "$out/images/"
cp "$shared"/archives/* "$out/archives/"

# Twenty ZIPs of five documents each, one of every office kind in turn.
python3 - "$gen/office" "$out/archives" <<'PY'
import os, sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
kinds = sorted(k for k in os.listdir(src) if os.path.isdir(os.path.join(src, k)))
files = {k: sorted(os.listdir(os.path.join(src, k))) for k in kinds}
for z in range(20):
    with zipfile.ZipFile(os.path.join(dst, f"bundle_{z:02}.zip"), "w", zipfile.ZIP_DEFLATED) as f:
        for j in range(5):
            kind = kinds[(z * 5 + j) % len(kinds)]
            name = files[kind][(z * 5 + j) % len(files[kind])]
            f.write(os.path.join(src, kind, name), f"{kind}/{name}")
PY
touch "$out/.complete"
echo "corpus: $(find "$out" -type f ! -name .complete | wc -l) files, $(du -sh "$out" | cut -f1)"
