#!/usr/bin/env bash
# Rebuilds the bundled sample tree from the texts in scripts/sample-src with
# LibreOffice and zip. The results are committed; this is only rerun when the
# texts change.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp scripts/sample-src/* "$work/"
(
  cd "$work"
  soffice --headless --convert-to docx:"MS Word 2007 XML" memo.html >/dev/null
  soffice --headless --convert-to doc:"MS Word 97" memo.html >/dev/null
  soffice --headless --convert-to xlsx budget.csv >/dev/null
  soffice --headless --convert-to xls budget.csv >/dev/null
  zip -q bundle.zip memo.doc budget.xls
)
mkdir -p sample/reports
cp "$work/memo.docx" sample/
cp "$work/budget.xlsx" "$work/bundle.zip" sample/reports/
