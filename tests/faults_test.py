"""The real program against faults of the mail server, of the camera and
of the disk.

Each row runs the test build (reply time-out 2 s) on a scene and a scripted
server that misbehaves in one way, and checks the exit status (never a
signal), the lines on standard error, that the loop went on to the end of
the frames where it should, that every mail the server accepted is byte
for byte right, and that after a refusal the server got nothing but a
QUIT. The disk rows put the base directory on a small file system of the
test's own. Needs private network and mount namespaces (netns.sh).
"""

import io
import os
import shutil
import subprocess
import sys
import unittest

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frames import (BASE, BRIGHT, GREY, NO_FRAME, RUN_DIR, UNPRIVILEGED,  # noqa: E402
                    fresh_run_dir, frame, fill_base, mean_difference, mount_base, noise,
                    snapshots, unmount_base, write_frames)
from smtp_script import (SmtpScript, all_replies, attachment, expected_session, subject,  # noqa: E402
                         subject_of)

CCTV = os.environ["CCTV_TEST_BUILD"]
NOT_SENT = r"mail of \S+\.jpg not sent: "


MOVING = [noise(0), noise(1)]


def refusal(verb, reply):
    return dict(replies={verb: reply})


# What the client sends last before the QUIT that follows each refusal.
REFUSED_COMMAND = {b"greeting": b"", b"HELO": b"HELO localhost\r\n",
                   b"MAIL": b"MAIL From: <cctv@localhost>\r\n",
                   b"RCPT": b"RCPT To: <root@localhost>\r\n", b"DATA": b"DATA\r\n",
                   b".": b"\r\n--boundary--\r\n.\r\n"}
REFUSED = NOT_SENT + r"the mail server refused it at "
TIMED_OUT = NOT_SENT + r"the mail timed out after 2 s waiting for the mail server at "

# name, server settings (None: no server), frames, exit status, stderr pattern
# (None: empty), snapshots saved
ROWS = [
    ("refused connection", None, MOVING, 1, r"connect\(\) error!$", 1),
    ("greeting never sent", dict(silent=True), MOVING, 0, TIMED_OUT + r"greeting\n$", 1),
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
    ("replies late, the whole mail under the time-out", dict(reply_delay=0.3), MOVING, 0, None,
     1),
    # Each reply comes before 2 s, but the mail as a whole takes longer.
    ("replies 1.5 s late, the whole mail over the time-out", dict(reply_delay=1.5), MOVING, 0,
     TIMED_OUT + r"MAIL\n$", 1),
    ("stops answering after the greeting", dict(mute_after_greeting=True), MOVING, 0,
     TIMED_OUT + r"HELO\n$", 1),
    ("garbage instead of the greeting", dict(greeting=b"\x1b[2Jhello\r\n"), MOVING, 0,
     NOT_SENT + r'invalid reply from the mail server at greeting: "\\x1b\[2Jhello"\n$', 1),
    ("421 instead of the greeting", dict(greeting=b"421 4.3.2 Shutting down\r\n"), MOVING, 0,
     REFUSED + r"greeting: 421 4\.3\.2 Shutting down\n$", 1),
    ("HELO refused", refusal(b"HELO", b"501 5.5.2 Syntax: HELO hostname\r\n"), MOVING, 0,
     REFUSED + r"HELO: 501 5\.5\.2 Syntax: HELO hostname\n$", 1),
    ("sender refused", refusal(b"MAIL", b"553 5.1.0 Sender address syntax error\r\n"), MOVING,
     0, REFUSED + r"MAIL: 553 5\.1\.0 Sender address syntax error\n$", 1),
    ("unknown recipient", refusal(b"RCPT", b"550 5.1.1 <root@localhost>: Recipient address "
                                  b"rejected: User unknown in local recipient table\r\n"),
     MOVING, 0, REFUSED + r"RCPT: 550 5\.1\.1 <root@localhost>: Recipient address rejected: "
     r"User unknown in local recipient table\n$", 1),
    ("recipient deferred", refusal(b"RCPT", b"452 4.5.3 Error: too many recipients\r\n"),
     MOVING, 0, REFUSED + r"RCPT: 452 4\.5\.3 Error: too many recipients\n$", 1),
    ("DATA refused", refusal(b"DATA", b"554 5.5.1 Error: no valid recipients\r\n"), MOVING, 0,
     REFUSED + r"DATA: 554 5\.5\.1 Error: no valid recipients\n$", 1),
    ("message too big", refusal(b".", b"552 5.3.4 Message size exceeds fixed limit\r\n"),
     MOVING, 0, REFUSED + r"end of data: 552 5\.3\.4 Message size exceeds fixed limit\n$", 1),
    ("message deferred", refusal(b".", b"451 4.3.0 Error: queue file write error\r\n"),
     MOVING, 0, REFUSED + r"end of data: 451 4\.3\.0 Error: queue file write error\n$", 1),
    ("frames end after a reference frame", {}, [frame(GREY)], 0, None, 0),
    ("frames end after a compare frame", {}, [frame(GREY), frame(GREY)], 0, None, 0),
    ("a frame of another size", {}, [frame(GREY), noise(2), frame(GREY), frame(GREY)], 0,
     None, None),
]


class Faults(unittest.TestCase):
    def test_faults(self):
        for name, server_settings, images, status, stderr, saved in ROWS:
            with self.subTest(name):
                day_dir = fresh_run_dir()
                write_frames(images)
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
                    if "replies" in server_settings or "greeting" in server_settings:
                        # A refusal or an invalid reply: the server got a QUIT.
                        self.check_refused(session, by_stamp)
                    if not session.accepted:
                        continue
                    stamp = subject(session)
                    with open(by_stamp[stamp], "rb") as f:
                        data = f.read()
                    self.assertEqual(bytes(session.received), expected_session(stamp, stamp, data))


    def check_refused(self, session, by_stamp):
        """After the refused command the client sent a QUIT, and only that."""
        received = bytes(session.received)
        self.assertTrue(received.endswith(b"QUIT\r\n"), received[-200:])
        sent = received[:-len(b"QUIT\r\n")]
        verb = next(v for v, line in REFUSED_COMMAND.items() if line and sent.endswith(line)) \
            if sent else b"greeting"
        stamp = subject_of(sent)
        data = b""
        if stamp:
            with open(by_stamp[stamp], "rb") as f:
                data = f.read()
        full = expected_session(stamp or b"", stamp or b"", data)
        self.assertTrue(full.startswith(sent), "sent more than the dialogue up to %s" % verb)

    def test_disk_faults(self):
        # A snapshot that cannot be saved is reported with its reason and
        # still mailed, its picture intact; no partial file stays behind.
        for name, prepare, reason, as_user in DISK_ROWS:
            with self.subTest(name):
                day_dir = fresh_run_dir()
                older, newer = frame(GREY), frame(BRIGHT)
                write_frames([older, newer])
                try:
                    prepare(day_dir)
                    with SmtpScript() as server:
                        result = run_program(as_user)
                        self.assertTrue(server.wait_sessions(1))
                finally:
                    unmount_base()
                self.assertEqual(result.returncode, 0, result.stderr)
                path = result.stdout.split(b"\n", 1)[0]
                self.assertEqual(result.stdout, path + b"\n" + path + b"\n" + all_replies() +
                                 NO_FRAME)
                self.assertEqual(result.stderr.decode(), "snapshot %s not saved: %s\n"
                                 % (path.decode(), reason))
                self.assertFalse(os.path.exists(path), "a partial snapshot was left")
                [session] = server.sessions
                self.assertTrue(session.accepted)
                picture = attachment(session)
                self.assertTrue(picture.startswith(b"\xff\xd8") and picture.endswith(b"\xff\xd9"))
                stamp = os.path.basename(path)[:-len(b".jpg")]
                self.assertEqual(bytes(session.received), expected_session(stamp, stamp, picture))
                self.assertLess(mean_difference(Image.open(io.BytesIO(picture)).convert("RGB"),
                                                newer), 3)

    def test_snapshots_saved_again_once_the_disk_has_room(self):
        # The disk is full until the first snapshot fails; then the test
        # frees it. Every detection is mailed, and those after the room
        # came back are saved byte for byte as mailed.
        fresh_run_dir()
        write_frames([frame(GREY), frame(BRIGHT)] * 5)
        try:
            filler = fill_base()
            with SmtpScript() as server:
                # Unbuffered, so that readline() takes one line only.
                process = subprocess.Popen([CCTV], stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           bufsize=0)
                first = process.stderr.readline()
                os.remove(filler)
                out, err = process.communicate(timeout=60)
                self.assertTrue(server.wait_sessions(5))
            files = {os.path.basename(p)[:-len(".jpg")].encode(): p
                     for d, _, names in os.walk(BASE) for p in
                     (os.path.join(d, n) for n in names)}
            saved = {}
            for stamp, p in files.items():
                with open(p, "rb") as f:
                    saved[stamp] = f.read()
        finally:
            unmount_base()
        self.assertEqual(process.returncode, 0, err)
        self.assertRegex(first.decode(), r"^snapshot \S+ not saved: No space left on device\n$")
        self.assertEqual(len(server.sessions), 5)
        self.assertGreaterEqual(len(saved), 3)
        for session in server.sessions:
            stamp = subject(session)
            if stamp in saved:
                self.assertEqual(attachment(session), saved[stamp])
        self.assertTrue(out.endswith(NO_FRAME))


def plain_file(path):
    with open(path, "wb"):
        pass


def linked_day(day_dir):
    elsewhere = os.path.join(RUN_DIR, "elsewhere")
    os.mkdir(elsewhere)
    os.symlink(elsewhere, day_dir)


def not_writable(day_dir):
    shutil.rmtree(BASE)
    os.mkdir(BASE, 0o555)


# name, preparation of the base directory, reason printed, whether the
# program runs without the privileges of root (which writes anywhere)
DISK_ROWS = [
    ("base directory on a full disk", lambda day_dir: fill_base(), "No space left on device",
     False),
    ("read-only base directory", lambda day_dir: mount_base("64k", "ro"), "Read-only file system",
     False),
    ("base directory not writable", not_writable, "Permission denied", True),
    ("a plain file where the day directory should be", plain_file, "Not a directory", False),
    ("a symbolic link where the day directory should be", linked_day,
     "the day directory is a symbolic link", False),
    ("missing base directory", lambda day_dir: shutil.rmtree(BASE), "No such file or directory",
     False),
]


def run_program(as_user):
    command = UNPRIVILEGED + [CCTV] if as_user else [CCTV]
    return subprocess.run(command, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)


if __name__ == "__main__":
    unittest.main(verbosity=2)
