#!/usr/bin/env python3
"""Mail readers beside Python's own on the same files, in one run.

Writes (or reuses) an mbox of about the requested size and a directory of
.eml files, both made with Python's email and mailbox modules: each message
has a plain body, an HTML alternative and, every fifth message, a small
base64 attachment. Then reports messages, wall and CPU seconds, messages per CPU second
and peak resident memory (from /usr/bin/time -v) of

  - corvel on the mbox and on the .eml directory, with and without item
    output (--no-local-output shows the reader and driver without disk
    writes), and
  - Python's mailbox.mbox and email.parser doing the comparable work: every
    message parsed with the default policy, its body text and attachments
    decoded.

Usage: bench/mail_compare.py <corvel binary> [mbox_mib=1024] [eml_count=5000] [work_dir]
"""
import email
import email.policy
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from email.message import EmailMessage

WORDS = ("harbour tide anchor crane walrus lighthouse krill ledger quay vessel cargo "
         "manifest berth hull keel mast sail rope deck bridge").split()


def message(i):
    m = EmailMessage()
    m["Subject"] = f"Shipment {i} " + WORDS[i % len(WORDS)]
    m["From"] = f"Clerk {i % 50} <clerk{i % 50}@example.com>"
    m["To"] = "desk@example.com, archive@example.com"
    m["Date"] = "Fri, 01 Mar 2024 09:30:00 +0100"
    m["Message-ID"] = f"<m{i}@example.com>"
    if i % 3:
        m["In-Reply-To"] = f"<m{i - 1}@example.com>"
        m["References"] = f"<m{i - (i % 3)}@example.com> <m{i - 1}@example.com>"
    body = " ".join(WORDS[(i + k) % len(WORDS)] for k in range(600))
    m.set_content(body + "\nFrom the quay we watched.\n")
    m.add_alternative(f"<html><body><p>{body}</p></body></html>", subtype="html")
    if i % 5 == 0:
        m.add_attachment(os.urandom(3000), maintype="application", subtype="octet-stream",
                         filename=f"scan{i}.bin")
    return bytes(m)


def make_mbox(path, mib):
    # Building a message with the email package is slow; a pool of distinct
    # messages is made once and written over and over, each copy with its
    # own Message-ID.
    pool = [re.sub(rb"(?m)^(>*From )", rb">\1", message(i)) for i in range(300)]
    target = mib << 20
    count = 0
    with open(path, "wb") as out:
        while out.tell() < target:
            data = pool[count % len(pool)].replace(
                b"Message-ID: <m%d@" % (count % len(pool)), b"Message-ID: <n%d-m%d@" % (count, count % len(pool)), 1)
            out.write(b"From clerk@example.com Fri Mar  1 09:30:00 2024\n" + data + b"\n\n")
            count += 1
    return count


def make_eml(directory, count):
    os.makedirs(directory, exist_ok=True)
    for i in range(count):
        with open(os.path.join(directory, f"m{i:06}.eml"), "wb") as f:
            f.write(message(i))


def timed(argv):
    start = time.monotonic()
    res = subprocess.run(["/usr/bin/time", "-v"] + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    secs = time.monotonic() - start
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", res.stderr).group(1))
    cpu = sum(float(x) for x in re.findall(r"(?:User|System) time \(seconds\): ([\d.]+)", res.stderr))
    if res.returncode not in (0, 1):
        sys.exit(f"{argv[0]} failed ({res.returncode}): {res.stderr[-2000:]}")
    return secs, cpu, rss, res.stdout


PY_MBOX = """
import mailbox, sys, email.policy
n = 0
for m in mailbox.mbox(sys.argv[1], factory=lambda f: __import__('email').message_from_binary_file(f, policy=email.policy.default)):
    body = m.get_body(('plain', 'html'))
    text = body.get_content() if body else ''
    for a in m.iter_attachments():
        a.get_content()
    n += 1
print(n)
"""

PY_EML = """
import email, email.policy, os, sys
n = 0
for name in sorted(os.listdir(sys.argv[1])):
    with open(os.path.join(sys.argv[1], name), 'rb') as f:
        m = email.message_from_binary_file(f, policy=email.policy.default)
    body = m.get_body(('plain', 'html'))
    text = body.get_content() if body else ''
    for a in m.iter_attachments():
        a.get_content()
    n += 1
print(n)
"""


def main():
    corvel = os.path.abspath(sys.argv[1])
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    eml_count = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
    work = sys.argv[4] if len(sys.argv) > 4 else tempfile.mkdtemp()
    mbox_dir = os.path.join(work, "mbox")
    eml_dir = os.path.join(work, "eml")
    os.makedirs(mbox_dir, exist_ok=True)
    mbox = os.path.join(mbox_dir, "big.mbox")
    if not os.path.exists(mbox):
        make_mbox(mbox, mib)
    if not os.path.isdir(eml_dir):
        make_eml(eml_dir, eml_count)
    size_mib = os.path.getsize(mbox) / (1 << 20)

    rows = []

    def corvel_run(label, source, extra):
        out = os.path.join(work, "out")
        shutil.rmtree(out, ignore_errors=True)
        secs, cpu, rss, stdout = timed([corvel, source, out] + extra)
        n = sum(int(x) for x in re.findall(r"^  email: (\d+)$", stdout, re.M))
        rows.append((label, n, secs, cpu, rss))
        print(label, n, secs, cpu, rss, flush=True)
        shutil.rmtree(out, ignore_errors=True)

    def python_run(label, script, source):
        path = os.path.join(work, "reader.py")
        with open(path, "w") as f:
            f.write(script)
        secs, cpu, rss, stdout = timed([sys.executable, path, source])
        rows.append((label, int(stdout.strip()), secs, cpu, rss))
        print(label, stdout.strip(), secs, cpu, rss, flush=True)

    corvel_run(f"corvel mbox ({size_mib:.0f} MiB), no output", mbox_dir, ["--no-local-output"])
    corvel_run(f"corvel mbox ({size_mib:.0f} MiB), item output", mbox_dir, [])
    python_run(f"python mailbox ({size_mib:.0f} MiB)", PY_MBOX, mbox)
    corvel_run(f"corvel eml x{eml_count}, no output", eml_dir, ["--no-local-output"])
    corvel_run(f"corvel eml x{eml_count}, item output", eml_dir, [])
    python_run(f"python email x{eml_count}", PY_EML, eml_dir)

    # On a shared machine wall time depends on the neighbours; CPU time
    # (user + system) is the steadier measure of the work done.
    print(f"{'run':<40} {'messages':>9} {'wall_s':>8} {'cpu_s':>8} {'msg/cpu_s':>10} {'max_rss_kib':>12}")
    for label, n, secs, cpu, rss in rows:
        print(f"{label:<40} {n:>9} {secs:>8.1f} {cpu:>8.1f} {n / max(cpu, 0.001):>10.0f} {rss:>12}")


if __name__ == "__main__":
    main()
