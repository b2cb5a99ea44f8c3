#!/usr/bin/env python3
"""Word-level recall and precision of corvel's text against reference
exports, per file: LibreOffice's text export for Word documents, its
tab-separated export of every sheet ("as shown") for workbooks, and
`pdftotext` (reading order) for PDFs, and Python's email package for
mail (.eml: every inline text part, one alternative of each
multipart/alternative, HTML reduced to its text by html.parser).

Words are maximal runs of letters and digits. Recall is the share of the
reference's words (as a multiset) that corvel's text holds; precision the
share of corvel's words that the reference holds.

What corvel gives on purpose is compared as such, not counted as noise:
- Word documents: corvel drops tracked deletions and keeps footnotes,
  endnotes, comments, headers and footers. LibreOffice's plain-text export
  does the opposite on both counts, so the reference is its text export of
  the document with every tracked change accepted (the document is saved
  as flat ODF, the deleted runs removed, and exported again), followed by
  the note, comment, header and footer text of that flat ODF (the notes'
  citation marks are left out of the body, as corvel leaves them out).
- Workbooks: LibreOffice writes one CSV per sheet and names the sheet only
  in the file name; the lines of corvel's text that are exactly a sheet's
  name (the heading the .xls reader puts before each sheet) are left out
  of corvel's side, one per sheet, for every workbook format alike.

Usage: python3 bench/fidelity_check.py <corvel binary> <folder of documents>
"""
import collections
import email
import email.policy
import glob
import html.parser
import re
import json
import os
import subprocess
import sys
import tempfile
import unicodedata
import xml.etree.ElementTree as ET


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
        return eml_reference(path), []
    stem = os.path.splitext(os.path.basename(path))[0]
    out = os.path.join(work, "ref-" + os.path.basename(path))
    os.makedirs(out, exist_ok=True)
    if ext == ".pdf":
        return subprocess.run(["pdftotext", "-enc", "UTF-8", path, "-"], capture_output=True,
                              check=False).stdout.decode("utf-8", "replace"), []
    if ext in (".doc", ".docx"):
        return word_reference(path, stem, out, profile), []
    soffice(profile, "csv:Text - txt - csv (StarCalc):9,34,76,1,,0,false,true,true,false,false,-1",
            path, out)
    text, sheets = "", []
    for f in sorted(glob.glob(os.path.join(out, stem + "*"))):
        # One file per sheet, named <stem>-<sheet>.csv.
        sheets.append(os.path.basename(f)[len(stem) + 1:-len(".csv")])
        with open(f, encoding="utf-8-sig", errors="replace") as fh:
            text += fh.read() + "\n"
    return text, sheets


ODF = {
    "text": "urn:oasis:names:tc:opendocument:xmlns:text:1.0",
    "office": "urn:oasis:names:tc:opendocument:xmlns:office:1.0",
    "style": "urn:oasis:names:tc:opendocument:xmlns:style:1.0",
}


def _odf_text(element):
    """The text of an ODF element with tabs, spaces and breaks as spaces."""
    out = [element.text or ""]
    for child in element:
        tag = child.tag.rsplit("}", 1)[-1]
        if tag in ("tab", "s", "line-break"):
            out.append(" ")
        elif tag not in ("note", "annotation", "note-citation"):
            out.append(_odf_text(child))
        out.append(child.tail or "")
    return "".join(out)


def accept_changes(flat):
    """Flat ODF text with every tracked deletion removed, as accepting all
    changes does: a deletion kept in the body (as LibreOffice reads .doc)
    lies between the change-start and change-end marks of its region."""
    deletions = re.findall(
        r'<text:changed-region[^>]*\btext:id="([^"]+)"[^>]*>\s*<text:deletion\b', flat)
    for cid in deletions:
        flat = re.sub(r'<text:change-start text:change-id="%s"/>.*?<text:change-end '
                      r'text:change-id="%s"/>' % (re.escape(cid), re.escape(cid)), "", flat,
                      flags=re.S)
    # The regions themselves hold the deleted text of point-style changes.
    return re.sub(r"<text:tracked-changes\b.*?</text:tracked-changes>", "", flat, flags=re.S)


def word_reference(path, stem, out, profile):
    soffice(profile, "fodt", path, out)
    with open(os.path.join(out, stem + ".fodt"), encoding="utf-8") as fh:
        flat = accept_changes(fh.read())
    accepted = os.path.join(out, "accepted")
    os.makedirs(accepted, exist_ok=True)
    with open(os.path.join(accepted, stem + ".fodt"), "w", encoding="utf-8") as fh:
        # Without the notes: their text follows the body below, and their
        # citation marks ("note1") are no words of the text.
        body = re.sub(r"<text:note\b.*?</text:note>", "", flat, flags=re.S)
        # Page fields as the flat ODF holds them (exported again without a
        # layout they would all read 0). A 0 held there is a field read
        # without a layout (LibreOffice's .docx import): no page shows it,
        # so it is left out, and corvel's page number counts as one extra.
        fh.write(re.sub(r"<text:(page-number|page-count)\b[^>]*>(.*?)</text:\1>",
                        lambda m: "" if m.group(2) == "0" else m.group(2), body))
    soffice(profile, "txt:Text (encoded):UTF8", os.path.join(accepted, stem + ".fodt"), accepted)
    with open(os.path.join(accepted, stem + ".txt"), encoding="utf-8-sig", errors="replace") as fh:
        text = [fh.read()]
    root = ET.fromstring(flat)
    t, o, s = ("{%s}" % ODF[k] for k in ("text", "office", "style"))
    for note in root.iter(t + "note-body"):
        text += [_odf_text(p) for p in note.iter() if p.tag in (t + "p", t + "h")]
    for comment in root.iter(o + "annotation"):
        text += [_odf_text(p) for p in comment.iter() if p.tag in (t + "p", t + "h")]
    seen = set()
    for part in ("header", "header-left", "header-first", "footer", "footer-left",
                 "footer-first"):
        for block in root.iter(s + part):
            lines = tuple(_odf_text(p) for p in block.iter() if p.tag in (t + "p", t + "h"))
            if lines not in seen:  # the same header on first and other pages
                seen.add(lines)
                text += lines
    return "\n".join(text)


def without_sheet_names(text, sheets):
    """corvel's text without one line per sheet that is exactly its name."""
    lines = text.split("\n")
    for name in sheets:
        for i, line in enumerate(lines):
            if line.strip() == name.strip():
                del lines[i]
                break
    return "\n".join(lines)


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
            ref_text, sheets = reference(os.path.join(folder, name), work, profile)
            ref = words(ref_text)
            got = words(without_sheet_names(ours[name], sheets))
            if not ref and not got:
                # Nothing on either side (an encrypted PDF): they agree.
                print(f"{name:28} {'(no words on either side)':>27}")
                continue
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
