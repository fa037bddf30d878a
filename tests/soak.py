"""Soak run: the real program mails a snapshot for every pair of a long
scene to a local sink, while this script samples its open file descriptors
and resident memory at each detection; then a shorter run under valgrind's
memcheck. Prints the figures; fails when either grows or valgrind reports
an error or a leak. Run in a private network namespace (netns.sh).
Usage: soak.py CCTV_TEST_BUILD TEST_RUN_DIR [PAIRS]
"""

import os
import re
import shutil
import subprocess
import sys
import time

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from mail_sink import MailSink  # noqa: E402

CCTV, RUN_DIR = sys.argv[1], os.path.abspath(sys.argv[2])
PAIRS = int(sys.argv[3]) if len(sys.argv) > 3 else 32
FRAMES = os.path.join(RUN_DIR, "frames")
BASE = os.path.join(RUN_DIR, "base")
RSS_SLACK_KB = 512


def scene(pairs):
    """Frames of noise that change in every pair: one detection each."""
    shutil.rmtree(RUN_DIR, ignore_errors=True)
    os.makedirs(FRAMES)
    os.makedirs(BASE)
    for i in range(2 * pairs):
        bands = [Image.effect_noise((320, 240), 40 + 10 * ((i + b) % 3)) for b in range(3)]
        Image.merge("RGB", bands).save(os.path.join(FRAMES, "%04d.png" % i))


def sample(pid):
    with open("/proc/%d/status" % pid) as f:
        rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
    return len(os.listdir("/proc/%d/fd" % pid)), rss


def soak():
    scene(PAIRS)
    sink = MailSink(os.path.join(RUN_DIR, "mail"))
    process = subprocess.Popen([CCTV], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    # Sampled once the mail of a detection is stored, in the pause of the
    # pair after it: no snapshot or socket is open then.
    seen, samples = set(), []
    for line in process.stdout:
        if line.startswith(BASE.encode()) and line not in seen:
            seen.add(line)
            deadline = time.time() + 10
            while len(sink.stored) < len(seen) and time.time() < deadline:
                time.sleep(0.01)
            time.sleep(0.3)
            if process.poll() is None:
                samples.append(sample(process.pid))
    status = process.wait()
    sink.close()

    print("soak: %d pairs of 320x240 frames, motion in each" % PAIRS)
    print("%10s %8s %10s" % ("detection", "open fds", "RSS (KB)"))
    for i, (fds, rss) in enumerate(samples, 1):
        print("%10d %8d %10d" % (i, fds, rss))
    steady = samples[2:]
    fds_flat = len({fds for fds, _ in steady}) == 1
    half = len(steady) // 2
    rss_growth = max(r for _, r in steady[half:]) - max(r for _, r in steady[:half])
    print("exit status %d, %d detections (%d sampled), %d mails stored"
          % (status, len(seen), len(samples), len(sink.stored)))
    print("open fds from detection 3 on: %s" % ("constant" if fds_flat else "CHANGING"))
    print("highest RSS of the second half of the run over that of the first (from detection 3):"
          " %+d KB (allowed: %d KB of allocator noise)" % (rss_growth, RSS_SLACK_KB))
    return (status == 0 and len(samples) >= 30 and len(sink.stored) == len(seen)
            and fds_flat and rss_growth <= RSS_SLACK_KB)


def memcheck():
    scene(4)
    sink = MailSink(os.path.join(RUN_DIR, "mail"))
    log = os.path.join(RUN_DIR, "memcheck.log")
    status = subprocess.call(["valgrind", "--leak-check=full",
                              "--show-leak-kinds=definite,indirect",
                              "--errors-for-leak-kinds=definite,indirect",
                              "--log-file=" + log, CCTV],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    sink.close()
    with open(log) as f:
        report = f.read()
    summary = [line.split("== ", 1)[-1] for line in report.splitlines()
               if re.search(r"(definitely|indirectly) lost:|ERROR SUMMARY", line)]
    print()
    print("memcheck: 4 pairs, %d mails stored, exit status %d" % (len(sink.stored), status))
    for line in summary:
        print("  " + line)
    errors = re.search(r"ERROR SUMMARY: (\d+) errors", report)
    return status == 0 and len(sink.stored) == 4 and errors and errors.group(1) == "0"


if __name__ == "__main__":
    ok = soak()
    ok = memcheck() and ok
    print()
    print("soak and memcheck: %s" % ("passed" if ok else "FAILED"))
    sys.exit(0 if ok else 1)
