"""The whole program's peak resident memory and CPU time per frame pair,
over the sample scene played several times in a row as a recorded
sequence, at 640x480 and at 1920x1080, mailing each detection to a local
sink. Run in a private network namespace (the sink takes port 25 there).
Usage: bench_program.py CCTV FRAMES_DIR BASE_DIR
(CCTV reads FRAMES_DIR/%04d.png and keeps snapshots under BASE_DIR.)
"""

import os
import resource
import shutil
import subprocess
import sys
import tempfile

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mail_sink import MailSink  # noqa: E402

PLAYS = 4


def record(frames_dir, size):
    """The scene of make_scene.py, PLAYS times over, at the given size."""
    with tempfile.TemporaryDirectory() as scene:
        subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "make_scene.py"),
                        scene], check=True, stdout=subprocess.DEVNULL)
        names = sorted(os.listdir(scene))
        shutil.rmtree(frames_dir, ignore_errors=True)
        os.makedirs(frames_dir)
        for i in range(PLAYS * len(names)):
            image = Image.open(os.path.join(scene, names[i % len(names)]))
            if image.size != size:
                image = image.resize(size)
            image.save(os.path.join(frames_dir, "%04d.png" % i))
        return PLAYS * len(names) // 2


def main():
    cctv, frames_dir, base_dir = sys.argv[1:]
    print("%-10s %6s %11s %9s %16s %14s" % ("frames", "pairs", "detections", "mails",
                                           "CPU per pair", "peak RSS"))
    for size in ((640, 480), (1920, 1080)):
        pairs = record(frames_dir, size)
        shutil.rmtree(base_dir, ignore_errors=True)
        os.makedirs(base_dir)
        with tempfile.TemporaryDirectory() as mail:
            sink = MailSink(mail)
            # Each size runs under a child of its own, whose figures for its
            # children are then cctv's alone.
            child = os.fork()
            if child == 0:
                status = subprocess.call([cctv], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                usage = resource.getrusage(resource.RUSAGE_CHILDREN)
                detections = sum(len(files) for _, _, files in os.walk(base_dir))
                print("%-10s %6d %11d %9d %13.1f ms %11.1f MB%s"
                      % ("%dx%d" % size, pairs, detections, len(os.listdir(mail)),
                         (usage.ru_utime + usage.ru_stime) / pairs * 1000,
                         usage.ru_maxrss / 1024, "" if status == 0 else " (status %d)" % status),
                      flush=True)
                os._exit(0)
            os.waitpid(child, 0)
            sink.close()


if __name__ == "__main__":
    main()
