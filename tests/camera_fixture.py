"""The emulated camera as the tests of the real program use it: the camera
test builds, the emulated V4L2 device of fake_camera.c (LD_PRELOAD) and
its log, a run of a program on it until some seconds or some output, and
what a notice's mail carries. No test is here; the test modules of live
cameras import it.
"""

import email
import email.policy
import glob
import os
import re
import signal
import subprocess
import sys
import threading
import time

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frames import BASE, RUN_DIR  # noqa: E402

CCTV_CAMERA = os.environ["CCTV_CAMERA_TEST_BUILD"]
CCTV_CAMERA_SIZE = os.environ["CCTV_CAMERA_SIZE_TEST_BUILD"]
CCTV_REPORT = os.environ["CCTV_REPORT_TEST_BUILD"]
FAKE_CAMERA = os.environ["FAKE_CAMERA"]
LOG = os.path.join(RUN_DIR, "camera.log")
# The longest a loaded machine may take to start the program up to its
# first open of the camera.
START_UP = 30
# A cross build's tests name the faketime of the programs' architecture.
FAKETIME_LIBRARY = os.environ.get("FAKETIME_LIBRARY") or \
    (glob.glob("/usr/lib/*/faketime/libfaketime.so.1") + [""])[0]
STATE = os.path.join(BASE, "cctv.state")
# The seconds the camera test builds allow the camera away before they mail.
GRACE = 6
# A stop is seen between the short waits of the loop, never after OpenCV's
# 10 s wait for a frame; the exit of a build with leak checking takes a few
# tenths of a second of its own.
STOPPED_WITHIN = 2.5


def frame_number(path):
    """The number the emulated camera wrote into the frame: 16 blocks of
    16x16 pixels at the top left, bit 15 first, white for 1."""
    image = Image.open(path).convert("L")
    number = 0
    for bit in range(16):
        number = number << 1 | (image.getpixel((bit * 16 + 8, 8)) > 128)
    return number


def produced():
    """When the camera produced each frame of the last run, in seconds of
    the real-time clock."""
    times = {}
    with open(LOG) as log:
        for line in log:
            words = line.split()
            if words[0] == "open":
                times = {}
            elif words[0] == "frame":
                times[int(words[1])] = int(words[2]) / 1e9
    return times


def last_opened():
    """When the last run first opened the camera, in seconds of the
    real-time clock."""
    with open(LOG) as log:
        return [int(line.split()[1]) / 1e9 for line in log if line.startswith("open ")][-1]


def camera_env(**settings):
    env = dict(os.environ, LD_PRELOAD=FAKE_CAMERA, FAKE_CAMERA_LOG=LOG,
               # The sanitizers' runtime need not come first here.
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    env.update({"FAKE_CAMERA_" + k.upper(): str(v) for k, v in settings.items()})
    return env


def opened(offset):
    """Whether the emulated camera's log, past offset, says it was opened."""
    try:
        with open(LOG, "rb") as log:
            log.seek(offset)
            return re.search(rb"^open ", log.read(), re.M) is not None
    except FileNotFoundError:
        return False


def drain(stream, into):
    for chunk in iter(lambda: stream.read1(65536), b""):
        into += chunk


def no_mail_under_way(server):
    """For run_camera's idle: whether every mail of a detection that the
    alarm's output shows begun (its snapshot's path said the second time)
    has ended at the server."""
    def idle(out):
        paths = re.findall(rb"^/\S+\.jpg$", out, re.M)
        begun = sum(1 for path in set(paths) if paths.count(path) >= 2)
        return len(server.sessions) >= begun and all(s.done.is_set() for s in server.sessions)
    return idle


def run_camera(program, seconds, extra_env=None, until=None, idle=None, **settings):
    """Runs the program until some seconds have passed since it first
    opened the camera (or tried to), when the emulated camera's own times
    start, or until its standard output or error matches the regular
    expression until (or until(out, err, process) is true, for a function); then
    stops it with SIGTERM, once idle(out) is true when it is given (for at
    most 30 s), so that the stop does not cut its work short. Returns its
    result and the seconds from the signal to its end (None when it ended
    by itself)."""
    env = camera_env(**settings)
    if extra_env:
        env.update(extra_env)
        # The sanitizers' runtime need not come first here.
        env["LD_PRELOAD"] = FAKE_CAMERA + ":" + extra_env["LD_PRELOAD"]
    offset = os.path.getsize(LOG) if os.path.exists(LOG) else 0
    process = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)
    out, err = bytearray(), bytearray()
    readers = [threading.Thread(target=drain, args=(process.stdout, out)),
               threading.Thread(target=drain, args=(process.stderr, err))]
    for reader in readers:
        reader.start()
    start_by = time.monotonic() + START_UP
    opened_at = None
    while process.poll() is None:
        now = time.monotonic()
        if opened_at is None and (opened(offset) or now >= start_by):
            opened_at = now
        if opened_at is not None and now >= opened_at + seconds:
            break
        if callable(until) and until(bytes(out), bytes(err), process):
            break
        if isinstance(until, str) and any(re.search(until, bytes(b).decode(errors="replace"),
                                                    re.M) for b in (out, err)):
            break
        time.sleep(0.02)
    idle_by = time.monotonic() + 30
    while idle and process.poll() is None and not idle(bytes(out)) and time.monotonic() < idle_by:
        time.sleep(0.01)
    stopped_in = None
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        process.wait(timeout=30)
        stopped_in = time.monotonic() - signalled
    for reader in readers:
        reader.join()
    process.stdout.close()
    process.stderr.close()
    return subprocess.CompletedProcess([program], process.returncode, bytes(out), bytes(err)), \
        stopped_in


def ours(stderr):
    """Standard error without OpenCV's own warnings."""
    return "".join(line for line in stderr.decode().splitlines(True)
                   if not line.startswith("[") and "cap_" not in line)


def message(session):
    return email.message_from_bytes(bytes(session.received).split(b"DATA\r\n", 1)[1],
                                    policy=email.policy.default)


def notice(session):
    """The notice a session carried: what it is, its text, its picture."""
    m = message(session)
    what = re.match(r"^ORLU_VESK-\S+ (.*)$", m["Subject"]).group(1)
    text = next(p for p in m.walk() if p.get_content_type() == "text/plain").get_content()
    pictures = [p.get_content() for p in m.iter_attachments()]
    return what, text, pictures[0] if pictures else None


def picture_number(picture):
    """The frame number in a picture: a path, or the bytes of a JPEG."""
    if isinstance(picture, str):
        return frame_number(picture)
    path = os.path.join(BASE, "picture.jpg")
    with open(path, "wb") as f:
        f.write(picture)
    return frame_number(path)


def faketime(moment):
    return dict(LD_PRELOAD=FAKETIME_LIBRARY, FAKETIME="@" + moment,
                FAKETIME_DONT_FAKE_MONOTONIC="1", TZ="UTC")
