#!/usr/bin/env python3
"""Word-level recall and precision of corvel's text against reference
exports, per file: LibreOffice's text export for Word documents, its
tab-separated export of every sheet ("as shown") for workbooks, and
`pdftotext` (reading order) for PDFs, and Python's email package for
mail (.eml: every inline text part, one alternative of each
multipart/alternative, HTML reduced to its text by html.parser).

Words are maximal runs of letters and digits. Recall is the share of the
reference's words (as a multiset) that corvel's text holds; precision the
share of corvel's words that the reference holds. Text that corvel gives on
purpose and the plain-text export leaves out (notes, headers, footers, sheet
names) lowers precision; the report says so per file.

Usage: python3 bench/fidelity_check.py <corvel binary> <folder of documents>
"""
import collections
import email
import email.policy
import glob
import html.parser
import json
import os
import subprocess
import sys
import tempfile
import unicodedata


def words(text):
    out, word = [], []
    for ch in text:
        if unicodedata.category(ch)[0] in "LN":
            word.append(ch)
        elif word:
            out.append("".join(word))
            word = []
    if word:
        out.append("".join(word))
    return collections.Counter(out)


def soffice(profile, filt, src, outdir):
    subprocess.run(["soffice", f"-env:UserInstallation={profile}", "--headless", "--convert-to", filt,
                    "--outdir", outdir, src], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


class _HtmlWords(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.out, self.hidden = [], 0

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style", "head", "title"):
            self.hidden += 1
        self.out.append(" ")

    def handle_endtag(self, tag):
        if tag in ("script", "style", "head", "title"):
            self.hidden = max(0, self.hidden - 1)
        self.out.append(" ")

    def handle_data(self, data):
        if not self.hidden:
            self.out.append(data)


def eml_reference(path):
    with open(path, "rb") as fh:
        message = email.message_from_binary_file(fh, policy=email.policy.default)
    texts = []

    def visit(part):
        if part.is_multipart():
            parts = list(part.iter_parts())
            if part.get_content_subtype() == "alternative" and parts:
                plain = [p for p in parts if p.get_content_type() == "text/plain"]
                parts = [plain[0] if plain else parts[-1]]
            for p in parts:
                visit(p)
            return
        if part.get_filename() or part.get_content_disposition() == "attachment":
            return
        if part.get_content_type() == "text/plain":
            texts.append(part.get_content())
        elif part.get_content_type() == "text/html":
            parser = _HtmlWords()
            parser.feed(part.get_content())
            texts.append("".join(parser.out))

    visit(message)
    return "\n".join(texts)


def reference(path, work, profile):
    ext = os.path.splitext(path)[1].lower()
    if ext == ".eml":
        return eml_reference(path)
    stem = os.path.splitext(os.path.basename(path))[0]
    out = os.path.join(work, "ref-" + os.path.basename(path))
    os.makedirs(out, exist_ok=True)
    if ext == ".pdf":
        return subprocess.run(["pdftotext", "-enc", "UTF-8", path, "-"], capture_output=True,
                              check=False).stdout.decode("utf-8", "replace")
    if ext in (".doc", ".docx"):
        soffice(profile, "txt:Text (encoded):UTF8", path, out)
    else:
        soffice(profile, "csv:Text - txt - csv (StarCalc):9,34,76,1,,0,false,true,true,false,false,-1",
                path, out)
    text = ""
    for f in sorted(glob.glob(os.path.join(out, stem + "*"))):
        with open(f, encoding="utf-8-sig", errors="replace") as fh:
            text += fh.read() + "\n"
    return text


def main():
    binary, folder = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        profile = "file://" + os.path.join(work, "profile")
        subprocess.run([binary, folder, os.path.join(work, "out")], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ours = {}
        for item in glob.glob(os.path.join(work, "out", "**", "item.json"), recursive=True):
            with open(item, encoding="utf-8") as fh:
                doc = json.load(fh)
            if doc["metadata"]["item_type"] == "email":
                # Mail is known by its file: the subject is the message's.
                ours[os.path.basename(doc["source"]["file_path"])] = doc["content"]
            else:
                ours[doc["metadata"]["headers"]["subject"]] = doc["content"]
        # Numbers are also compared apart: the reference shows dates and
        # numbers in the workbook's locale format (1/13/2011, 60,594.70),
        # corvel as ISO dates and shortest round-trip decimals.
        print(f"{'file':28} {'recall':>7} {'precision':>9} {'ref words':>9} {'our words':>9}"
              f" {'recall (letters)':>16} {'precision (letters)':>19}")
        for name in sorted(os.listdir(folder)):
            if name not in ours:
                continue
            ref = words(reference(os.path.join(folder, name), work, profile))
            got = words(ours[name])
            common = sum((ref & got).values())
            recall = common / max(1, sum(ref.values()))
            precision = common / max(1, sum(got.values()))
            ref_l = collections.Counter({w: c for w, c in ref.items() if not w.isdigit()})
            got_l = collections.Counter({w: c for w, c in got.items() if not w.isdigit()})
            common_l = sum((ref_l & got_l).values())
            print(f"{name:28} {recall:7.3f} {precision:9.3f} {sum(ref.values()):9} {sum(got.values()):9}"
                  f" {common_l / max(1, sum(ref_l.values())):16.3f}"
                  f" {common_l / max(1, sum(got_l.values())):19.3f}")


if __name__ == "__main__":
    main()
