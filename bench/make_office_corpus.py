#!/usr/bin/env python3
"""Generates a benchmark corpus of office documents: N word-processing,
spreadsheet and presentation documents with varied pseudo-random text,
converted by LibreOffice into docx/doc, xlsx/xls and pptx/ppt (one soffice
run per target format). The corpus is not committed; office_bench reads it
when CORVEL_OFFICE_CORPUS names its directory.

Usage: bench/make_office_corpus.py <out_dir> [N=200]
"""
import os
import random
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "fixtures"))
from libreoffice import NS, soffice  # noqa: E402  (shared with the fixture generators)

WORDS = ("harbour ledger quarterly invoice north south revenue margin shipment crane "
         "contract supplier audit budget forecast tender caf\u00e9 stra\u00dfe \u00e9t\u00e9 "
         "\u043e\u0442\u0447\u0451\u0442 \u0434\u043e\u0433\u043e\u0432\u043e\u0440 "
         "review memo minutes agenda").split()


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


def fodt(rng):
    paras = "".join(f"<text:p>{sentence(rng, rng.randint(8, 30))}</text:p>"
                    for _ in range(rng.randint(20, 120)))
    return (f'<?xml version="1.0" encoding="UTF-8"?><office:document {NS} '
            f'office:mimetype="application/vnd.oasis.opendocument.text"><office:body>'
            f"<office:text>{paras}</office:text></office:body></office:document>")


def fods(rng):
    rows = []
    for r in range(rng.randint(50, 400)):
        cells = (f'<table:table-cell office:value-type="string"><text:p>{rng.choice(WORDS)} {r}'
                 f'</text:p></table:table-cell>'
                 f'<table:table-cell office:value-type="float" office:value="{r * 1.5}">'
                 f'<text:p>{r * 1.5}</text:p></table:table-cell>'
                 f'<table:table-cell office:value-type="string"><text:p>{sentence(rng, 4)}'
                 f'</text:p></table:table-cell>')
        rows.append(f"<table:table-row>{cells}</table:table-row>")
    return (f'<?xml version="1.0" encoding="UTF-8"?><office:document {NS} '
            f'office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:body>'
            f'<office:spreadsheet><table:table table:name="Data">{"".join(rows)}</table:table>'
            f"</office:spreadsheet></office:body></office:document>")


def fodp(rng):
    pages = []
    for i in range(rng.randint(3, 20)):
        lines = "".join(f"<text:p>{sentence(rng, rng.randint(4, 12))}</text:p>"
                        for _ in range(rng.randint(2, 6)))
        pages.append(f'<draw:page draw:name="p{i}"><draw:frame svg:x="1cm" svg:y="1cm" '
                     f'svg:width="20cm" svg:height="12cm"><draw:text-box>{lines}'
                     f"</draw:text-box></draw:frame></draw:page>")
    return (f'<?xml version="1.0" encoding="UTF-8"?><office:document {NS} '
            f'office:mimetype="application/vnd.oasis.opendocument.presentation"><office:body>'
            f'<office:presentation>{"".join(pages)}</office:presentation></office:body>'
            f"</office:document>")


KINDS = [
    ("fodt", fodt, [("docx", "docx:MS Word 2007 XML"), ("doc", "doc:MS Word 97")]),
    ("fods", fods, [("xlsx", "xlsx:Calc MS Excel 2007 XML"), ("xls", "xls:MS Excel 97")]),
    ("fodp", fodp, [("pptx", "pptx:Impress MS PowerPoint 2007 XML"),
                    ("ppt", "ppt:MS PowerPoint 97")]),
]


def main():
    out = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    rng = random.Random(7)
    with tempfile.TemporaryDirectory() as work:
        for src_ext, make, targets in KINDS:
            sources = []
            for i in range(n):
                path = os.path.join(work, f"{src_ext[1:]}_{i:04}.{src_ext}")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(make(rng))
                sources.append(path)
            for ext, filt in targets:
                target = os.path.join(out, ext)
                os.makedirs(target, exist_ok=True)
                soffice(work, filt, target, *sources)


if __name__ == "__main__":
    main()
