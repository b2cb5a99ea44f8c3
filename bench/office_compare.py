#!/usr/bin/env python3
"""Times the office readers against standard single-format tools.

Our side is the office_bench executable (Release build): its per-file time
comes from Google Benchmark, its peak memory from /usr/bin/time on a run
filtered to that file. The other side runs the tool for the format when it
is installed (docx2txt, antiword, xls2csv, catppt; otherwise `unzip -p` of
the parts we read, which only decompresses) N times in a loop.

With --corpus DIR (made by bench/make_office_corpus.py) it compares whole
formats instead: all files of a kind one after the other, in MB/s of
file bytes, using CPU time on both sides (user + system of the tool's
processes; the machine is shared, so wall time is noisy).

Usage: bench/office_compare.py <build-dir-with-bench> [files...]
       bench/office_compare.py <build-dir-with-bench> --corpus DIR
"""
import json
import os
import resource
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


def children_cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def compare_corpus(bench, corpus):
    env = dict(os.environ, CORVEL_OFFICE_CORPUS=corpus)
    res = subprocess.run([bench, "--benchmark_filter=^corpus/", "--benchmark_format=json",
                          "--benchmark_min_time=0.5"], stdout=subprocess.PIPE, text=True,
                         check=True, env=env)
    results = {b["name"].split("/")[1]: b for b in json.loads(res.stdout)["benchmarks"]}
    print(f"{'kind':5} {'files':>5} {'MiB':>7} {'ours MB/s':>10} {'ours RSS':>9} {'failed':>6}  "
          f"{'tool':9} {'tool MB/s':>10} {'tool RSS':>9} {'ratio':>6}")
    for ext, b in results.items():
        files = sorted(os.path.join(corpus, ext, f) for f in os.listdir(os.path.join(corpus, ext)))
        size = sum(os.path.getsize(f) for f in files)
        ours_mbs = size / 1e6 / (b["cpu_time"] / 1000)
        filt = f"^corpus/{ext}$"
        rss = subprocess.run(["/usr/bin/time", "-f", "%M", bench, "--benchmark_filter=" + filt,
                              "--benchmark_min_time=0.01"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, env=env).stderr.strip().splitlines()[-1]
        cmd0 = tool_for(files[0])
        before = children_cpu()
        for f in files:
            subprocess.run(tool_for(f), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tool_cpu = children_cpu() - before
        tool_mbs = size / 1e6 / tool_cpu
        tool_rss = max(peak_kib(tool_for(f)) for f in files[:: max(1, len(files) // 20)])
        print(f"{ext:5} {len(files):5} {size / 2**20:7.1f} {ours_mbs:10.1f} {rss:>8}K "
              f"{int(b.get('failed', 0)):6}  {cmd0[0]:9} {tool_mbs:10.1f} {tool_rss:8}K "
              f"{ours_mbs / tool_mbs:6.1f}")


def main():
    bench = os.path.join(sys.argv[1], "bench", "office_bench")
    if len(sys.argv) > 3 and sys.argv[2] == "--corpus":
        compare_corpus(bench, os.path.abspath(sys.argv[3]))
        return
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
