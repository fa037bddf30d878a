"""The real program on a live camera: camera 0 is the emulated V4L2 device
of fake_camera.c (LD_PRELOAD), which stamps each frame with its number and
logs when it produced it. Needs a private network namespace (netns.sh)
for the mail server on port 25.
"""

import os
import subprocess
import sys
import time
import unittest

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frames import NO_FRAME, RUN_DIR, fresh_run_dir  # noqa: E402
from smtp_script import SmtpScript  # noqa: E402

CCTV_CAMERA = os.environ["CCTV_CAMERA_TEST_BUILD"]
CCTV_CAMERA_SIZE = os.environ["CCTV_CAMERA_SIZE_TEST_BUILD"]
FAKE_CAMERA = os.environ["FAKE_CAMERA"]
LOG = os.path.join(RUN_DIR, "camera.log")
UNPLUG_AT = 8.0


def frame_number(path):
    """The number the emulated camera wrote into the frame: 16 blocks of
    16x16 pixels at the top left, bit 15 first, white for 1."""
    image = Image.open(path).convert("L")
    number = 0
    for bit in range(16):
        number = number << 1 | (image.getpixel((bit * 16 + 8, 8)) > 128)
    return number


def produced():
    """When the camera produced each frame, in seconds of the real-time clock."""
    times = {}
    with open(LOG) as log:
        for line in log:
            words = line.split()
            if words[0] == "frame":
                times[int(words[1])] = int(words[2]) / 1e9
    return times


def run_camera(program, **settings):
    env = dict(os.environ, LD_PRELOAD=FAKE_CAMERA, FAKE_CAMERA_LOG=LOG,
               # The sanitizers' runtime need not come first here.
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    env.update({"FAKE_CAMERA_" + k.upper(): str(v) for k, v in settings.items()})
    start = time.monotonic()
    result = subprocess.run([program], capture_output=True, timeout=60, stdin=subprocess.DEVNULL,
                            env=env)
    return result, time.monotonic() - start


def ours(stderr):
    """Standard error without OpenCV's own warnings."""
    return "".join(line for line in stderr.decode().splitlines(True)
                   if not line.startswith("[") and "cap_" not in line)


class LiveCamera(unittest.TestCase):
    def setUp(self):
        self.day_dir = fresh_run_dir()

    def snapshots(self):
        if not os.path.isdir(self.day_dir):
            return []
        return sorted(os.path.join(self.day_dir, n) for n in os.listdir(self.day_dir))

    def test_fresh_frames_whatever_the_driver_grants(self):
        # The scene takes a new level every 20 frames (2/3 s): two frames a
        # pause apart always differ, two frames a few milliseconds apart
        # mostly do not. Every pair must alarm, with a frame taken after
        # the pause: fresh when saved. Then the camera is unplugged.
        for buffers in (1, 2, 4):
            with self.subTest(buffers=buffers):
                self.setUp()
                with SmtpScript() as server:
                    result, elapsed = run_camera(CCTV_CAMERA, min_buffers=buffers, scene="busy",
                                                 unplug_at=UNPLUG_AT)
                    server.wait_sessions(len(server.sessions))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(ours(result.stderr), "")
                self.assertTrue(result.stdout.endswith(NO_FRAME), result.stdout[-300:])
                self.assertLess(elapsed, UNPLUG_AT + 3, "the unplug was not noticed at once")
                paths = self.snapshots()
                # Some 6 pairs in 8 s, a mail each; all but the one cut by the
                # unplug alarm.
                self.assertGreaterEqual(len(paths), 5, result.stdout[-300:])
                self.assertEqual(len(server.sessions), len(paths))
                times = produced()
                for path in paths:
                    number = frame_number(path)
                    age = os.stat(path).st_mtime - times[number]
                    self.assertLess(age, 0.25, "frame %d was %.3f s old when saved" % (number, age))

    def test_frames_that_stop_while_the_device_stays(self):
        # The quiet scene never alarms; after 2 s no frame comes. OpenCV's
        # wait for a frame (10 s) runs out, and the loop ends as for an
        # unplugged camera.
        result, elapsed = run_camera(CCTV_CAMERA, stall_at=2)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, NO_FRAME)
        self.assertEqual(self.snapshots(), [])
        self.assertGreater(elapsed, 2 + 9)
        self.assertLess(elapsed, 2 + 10 + 5)

    def test_frame_size_asked_for(self):
        # Without a size the camera's default (640x480 here) is kept; with
        # one, the camera is asked for it and the snapshots have it.
        for program, size in ((CCTV_CAMERA, (640, 480)), (CCTV_CAMERA_SIZE, (1280, 720))):
            with self.subTest(size=size):
                self.setUp()
                with SmtpScript() as server:
                    result, _ = run_camera(program, scene="busy", unplug_at=2.5)
                    server.wait_sessions(len(server.sessions))
                self.assertEqual(result.returncode, 0, result.stderr)
                paths = self.snapshots()
                self.assertGreaterEqual(len(paths), 1)
                self.assertEqual(Image.open(paths[0]).size, size)


if __name__ == "__main__":
    unittest.main(verbosity=2)
