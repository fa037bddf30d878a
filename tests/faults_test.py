"""The real program against faults of the mail server and of the camera.

Each row runs the test build (reply time-out 2 s) on a scene and a scripted
server that misbehaves in one way, and checks the exit status (never a
signal), the lines on standard error, that the loop went on to the end of
the frames where it should, and that every mail the server accepted is
byte for byte right. Needs a private network namespace (netns.sh).
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frames import BASE, GREY, NO_FRAME, fresh_run_dir, frame, snapshots, write_frames  # noqa: E402
from smtp_script import SmtpScript, expected_session  # noqa: E402

CCTV = os.environ["CCTV_TEST_BUILD"]
NOT_SENT = r"mail of \S+\.jpg not sent: "


def noise(seed):
    """A 640x480 frame of noise: a JPEG of some 320 KB, 430 KB in base64."""
    return Image.merge("RGB", [Image.effect_noise((640, 480), 40 + 10 * ((seed + b) % 3))
                               for b in range(3)])


MOVING = [noise(0), noise(1)]

# name, server settings (None: no server), frames, exit status, stderr pattern
# (None: empty), snapshots saved
ROWS = [
    ("refused connection", None, MOVING, 1, r"connect\(\) error!$", 1),
    ("greeting never sent", dict(silent=True), MOVING, 0,
     NOT_SENT + r"no answer from the mail server within 2 s at greeting\n$", 1),
    ("closes after HELO", dict(close_after=b"HELO"), MOVING, 0,
     NOT_SENT + r"the mail server closed the connection at HELO\n$", 1),
    ("closes after MAIL", dict(close_after=b"MAIL"), MOVING, 0,
     NOT_SENT + r"the mail server closed the connection at MAIL\n$", 1),
    ("closes after RCPT", dict(close_after=b"RCPT"), MOVING, 0,
     NOT_SENT + r"the mail server closed the connection at RCPT\n$", 1),
    ("closes after DATA", dict(close_after=b"DATA"), MOVING, 0,
     NOT_SENT + r"the mail server closed the connection at DATA\n$", 1),
    # Loopback buffers may take the rest of the message before the close is
    # seen: then the end of data meets it.
    ("closes halfway through the attachment", dict(close_in_data=200000), MOVING, 0,
     NOT_SENT + r"(Broken pipe|Connection reset by peer) at (message|end of data)\n$", 1),
    ("closes after the end of data", dict(close_after=b"."), MOVING, 0,
     NOT_SENT + r"the mail server closed the connection at end of data\n$", 1),
    ("replies one byte at a time", dict(split=True), MOVING, 0, None, 1),
    ("replies of 5 KB", dict(padding=5000), MOVING, 0, None, 1),
    ("replies 1 s late, under the time-out", dict(reply_delay=1.0), MOVING, 0, None, 1),
    ("stops answering after the greeting", dict(mute_after_greeting=True), MOVING, 0,
     NOT_SENT + r"no answer from the mail server within 2 s at HELO\n$", 1),
    ("frames end after a reference frame", {}, [frame(GREY)], 0, None, 0),
    ("frames end after a compare frame", {}, [frame(GREY), frame(GREY)], 0, None, 0),
    ("a frame of another size", {}, [frame(GREY), noise(2), frame(GREY), frame(GREY)], 0,
     None, None),
    ("missing base directory", {}, MOVING, 1, r"open error!\n$", 0),
]


class Faults(unittest.TestCase):
    def test_faults(self):
        for name, server_settings, images, status, stderr, saved in ROWS:
            with self.subTest(name):
                day_dir = fresh_run_dir()
                write_frames(images)
                if name == "missing base directory":
                    shutil.rmtree(BASE)
                server = SmtpScript(**server_settings) if server_settings is not None else None
                try:
                    result = subprocess.run([CCTV], capture_output=True, timeout=60,
                                            stdin=subprocess.DEVNULL)
                    if server:
                        server.wait_sessions(len(server.sessions))
                finally:
                    if server:
                        server.stop()
                self.assertGreaterEqual(result.returncode, 0, "killed by a signal")
                self.assertEqual(result.returncode, status, result.stderr)
                errors = result.stderr.decode()
                # OpenCV's own warnings may come first; ours are what follows.
                ours = "".join(line for line in errors.splitlines(True)
                               if not line.startswith("[") and "cap_" not in line)
                if stderr is None:
                    self.assertEqual(ours, "")
                else:
                    self.assertRegex(ours, "^" + stderr)
                if status == 0:
                    self.assertTrue(result.stdout.endswith(NO_FRAME), result.stdout[-200:])
                paths = snapshots(day_dir)
                if saved is not None:
                    self.assertEqual(len(paths), saved)
                by_stamp = {os.path.basename(p)[:-len(".jpg")].encode(): p for p in paths}
                for session in server.sessions if server else []:
                    if not session.accepted:
                        continue
                    stamp = re.search(rb"\nSubject: ORLU_VESK-(.*)\n", bytes(session.received))
                    with open(by_stamp[stamp.group(1)], "rb") as f:
                        data = f.read()
                    self.assertEqual(bytes(session.received),
                                     expected_session(stamp.group(1), stamp.group(1), data))


if __name__ == "__main__":
    unittest.main(verbosity=2)
