"""Scenes for the test builds of the program, written as image sequences.

The test builds read their camera from TEST_RUN_DIR/frames/%04d.png and
keep their snapshots under TEST_RUN_DIR/base/. OpenCV reads the frames as
BGR, so the first channel that the motion test looks at is blue.
"""

import datetime
import os
import shutil
import subprocess

from PIL import Image, ImageChops, ImageStat

RUN_DIR = os.environ["TEST_RUN_DIR"]
FRAMES = os.path.join(RUN_DIR, "frames")
BASE = os.path.join(RUN_DIR, "base")
NO_FRAME = "프레임을 가져올 수 없습니다.\n".encode()
SIZE = (64, 48)
# Runs a command without capabilities: root's uid in the test's namespace
# then meets the modes of files as any user does.
UNPRIVILEGED = ["setpriv", "--bounding-set=-all", "--inh-caps=-all"]

GREY = (100, 100, 100)
BRIGHT = (220, 220, 220)


def frame(color, size=SIZE):
    return Image.new("RGB", size, color)


def noise(seed):
    """A 640x480 frame of noise: a JPEG of some 320 KB, 430 KB in base64."""
    return Image.merge("RGB", [Image.effect_noise((640, 480), 40 + 10 * ((seed + b) % 3))
                               for b in range(3)])


def mean_difference(a, b):
    return sum(ImageStat.Stat(ImageChops.difference(a, b)).mean) / 3


def fresh_run_dir():
    """Empties the run directory; returns the day directory the program will use."""
    shutil.rmtree(RUN_DIR, ignore_errors=True)
    os.makedirs(FRAMES)
    os.makedirs(BASE)
    today = datetime.date.today()
    return os.path.join(BASE, "%d.%d.%d" % (today.year, today.month, today.day))


def write_frames(images):
    for i, image in enumerate(images):
        image.save(os.path.join(FRAMES, "%04d.png" % i))


def mount_base(size, *options):
    """A small file system of the test's own on the base directory (the
    tests run in a private mount namespace)."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", ",".join(("size=" + size,) + options), "tmpfs",
                    BASE], check=True)


def unmount_base():
    subprocess.run(["umount", BASE], stderr=subprocess.DEVNULL)


def fill_base():
    """Mounts a 64 KB file system on the base directory and fills it up."""
    mount_base("64k")
    filler = os.path.join(BASE, "filler")
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    return filler


def snapshots(day_dir):
    if not os.path.isdir(day_dir):
        return []
    return sorted(os.path.join(day_dir, n) for n in os.listdir(day_dir))
