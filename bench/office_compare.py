#!/usr/bin/env python3
"""Times the office readers against standard single-format tools.

Our side is the office_bench executable (Release build): its per-file time
comes from Google Benchmark, its peak memory from /usr/bin/time on a run
filtered to that file. The other side runs the tool for the format when it
is installed (docx2txt, antiword, xls2csv, catppt; otherwise `unzip -p` of
the parts we read, which only decompresses) N times in a loop.

Usage: bench/office_compare.py <build-dir-with-bench> [files...]
"""
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RUNS = 20


def tool_for(path):
    ext = os.path.splitext(path)[1]
    if ext == ".docx":
        return ["docx2txt", path, "-"] if shutil.which("docx2txt") else ["unzip", "-p", path, "word/document.xml"]
    if ext == ".xlsx":
        return ["unzip", "-p", path, "xl/sharedStrings.xml", "xl/worksheets/*.xml"]
    if ext == ".pptx":
        return ["unzip", "-p", path, "ppt/slides/*.xml"]
    if ext == ".doc" and shutil.which("antiword"):
        return ["antiword", path]
    if ext == ".xls" and shutil.which("xls2csv"):
        return ["xls2csv", path]
    if ext == ".ppt" and shutil.which("catppt"):
        return ["catppt", path]
    return None


def peak_kib(cmd):
    res = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    return int(res.stderr.strip().splitlines()[-1])


def tool_ms(cmd):
    start = time.perf_counter()
    for _ in range(RUNS):
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.perf_counter() - start) * 1000 / RUNS


def ours(bench, name):
    filt = "read/" + name.replace(".", "\\.") + "$"
    res = subprocess.run([bench, "--benchmark_filter=" + filt, "--benchmark_format=json",
                          "--benchmark_min_time=0.2"], stdout=subprocess.PIPE, text=True, check=True)
    data = json.loads(res.stdout)["benchmarks"]
    if not data:
        return None, None
    ms = data[0]["real_time"]  # unit is milliseconds
    mem = peak_kib([bench, "--benchmark_filter=" + filt, "--benchmark_min_time=0.01"])
    return ms, mem


def main():
    bench = os.path.join(sys.argv[1], "bench", "office_bench")
    files = sys.argv[2:] or [
        os.path.join(ROOT, "tests/fixtures/office", n)
        for n in ("office_text.docx", "office_sheets.xlsx", "office_slides.pptx",
                  "office_text.doc", "office_sheets.xls", "office_slides.ppt")
    ]
    print(f"{'file':28} {'KiB':>7} {'ours ms':>9} {'ours RSS':>9}  {'tool':10} {'tool ms':>9} "
          f"{'tool RSS':>9} {'ratio':>6}")
    for f in files:
        name = os.path.basename(f)
        ms, mem = ours(bench, name)
        cmd = tool_for(f)
        tms = tool_ms(cmd) if cmd else None
        tmem = peak_kib(cmd) if cmd else None
        ratio = f"{tms / ms:6.1f}" if ms and tms else "     -"
        print(f"{name:28} {os.path.getsize(f) // 1024:7} {ms or 0:9.3f} {mem or 0:8}K  "
              f"{(cmd[0] if cmd else '-'):10} {tms or 0:9.3f} {tmem or 0:8}K {ratio}")


if __name__ == "__main__":
    main()
