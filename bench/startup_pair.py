#!/usr/bin/env python3
"""What one start of corvel costs, in paired runs.

    bench/startup_pair.py <corvel> [--before <corvel>] [--runs N] [--pdf FILE]

Cases, each round running every side once, one after the other, so that a
busy moment of a shared machine falls on all of them:
  - empty:   corvel over an empty folder;
  - version: `corvel --version` (loading the program and its libraries,
             parsing the command line, nothing else);
  - pdf:     corvel over a folder holding one small PDF, against `pdftotext`
             writing that PDF's text.
Each process is started directly (no shell in between) and timed from its
start to its reaping: wall time and processor time (user + system, the
supervised ingest included) from wait4. Peak resident memory comes from a
second run of the same command under /usr/bin/time: a process started from
this one would report Python's own peak, which it inherits until its first
exec, in place of a smaller one of its own. The table
shows medians over the rounds, the largest peak memory, and the ratio of
corvel to the tool (below 1: corvel took less). With --before, an earlier
corvel binary runs in every round too and is shown beside the current one.
The numbers are only as quiet as the machine: check `uptime` first.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time


def run(argv):
    """Runs argv with its output thrown away; returns (wall s, cpu s)."""
    devnull = os.open(os.devnull, os.O_RDWR)
    try:
        actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
    finally:
        os.close(devnull)
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        sys.exit(f"{' '.join(argv)} ended with status {os.waitstatus_to_exitcode(status)}")
    return wall, usage.ru_utime + usage.ru_stime


def peak_rss(argv, work):
    """Peak resident memory of argv in KiB, as /usr/bin/time measures it."""
    report = os.path.join(work, "rss")
    run(["/usr/bin/time", "-f", "%M", "-o", report] + argv)
    with open(report) as f:
        return int(f.read().split()[-1])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("corvel")
    p.add_argument("--before", help="an earlier corvel binary, run in every round too")
    p.add_argument("--runs", type=int, default=21)
    p.add_argument("--pdf", help="the small PDF (default: the smallest of the corpus)")
    args = p.parse_args()
    if args.runs < 1:
        sys.exit("--runs must be at least 1")
    sides = {"corvel": os.path.realpath(args.corvel)}
    if args.before:
        sides["before"] = os.path.realpath(args.before)
    pdftotext = shutil.which("pdftotext")
    pdf = args.pdf
    if pdf is None:
        corpus = os.environ.get("CORVEL_CORPUS", os.path.join(here, "..", "..", "shared", "corpus"))
        pdfs = []
        for root, _, files in os.walk(corpus):
            pdfs += [os.path.join(root, f) for f in files if f.lower().endswith(".pdf")]
        pdf = min(pdfs, key=os.path.getsize) if pdfs else None

    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("/usr/bin/time is needed for peak memory (Debian package time)")
    work = tempfile.mkdtemp(prefix="corvel-startup-")
    try:
        empty = os.path.join(work, "empty")
        one_pdf = os.path.join(work, "pdf")
        os.makedirs(empty)
        os.makedirs(one_pdf)
        if pdf:
            shutil.copy(pdf, one_pdf)
        out = os.path.join(work, "out")
        cases = {"version": lambda b: [b, "--version"]}
        cases["empty"] = lambda b: [b, empty, out, "--quiet"]
        if pdf:
            cases["pdf"] = lambda b: [b, one_pdf, out, "--quiet"]
        results = {}  # (case, side) -> list of (wall, cpu, rss)

        def timed(case, side, argv):
            shutil.rmtree(out, ignore_errors=True)
            wall, cpu = run(argv)
            shutil.rmtree(out, ignore_errors=True)
            results.setdefault((case, side), []).append((wall, cpu, peak_rss(argv, work)))

        for _ in range(args.runs):
            for case, make in cases.items():
                for side, binary in sides.items():
                    timed(case, side, make(binary))
            if pdf and pdftotext:
                timed("pdf", "pdftotext", [pdftotext, "-q", pdf, os.path.join(work, "pdf.txt")])

        def summary(case, side):
            rows = results[(case, side)]
            return (statistics.median(r[0] for r in rows) * 1000,
                    statistics.median(r[1] for r in rows) * 1000, max(r[2] for r in rows))

        print(f"{args.runs} rounds; pdf: {pdf or '(none)'}")
        print(f"{'case':<9} {'side':<10} {'wall ms':>8} {'cpu ms':>8} {'rss KiB':>8}"
              f" {'wall x':>7} {'cpu x':>7}")
        for case in cases:
            tool = summary(case, "pdftotext") if (case, "pdftotext") in results else None
            for side in list(sides) + (["pdftotext"] if tool else []):
                w, c, r = summary(case, side)
                ratios = ""
                if tool and side != "pdftotext":
                    ratios = f" {w / tool[0]:>7.2f} {c / max(tool[1], 0.001):>7.2f}"
                print(f"{case:<9} {side:<10} {w:>8.1f} {c:>8.1f} {r:>8}{ratios}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
