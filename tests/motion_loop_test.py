"""The camera loop of the real program, on image sequences written here.

A scripted server on port 25 (in a private network namespace, netns.sh)
takes the mails.
"""

import fcntl
import glob
import os
import pty
import select
import subprocess
import sys
import termios
import threading
import time
import unittest

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frames import (BASE, BRIGHT, GREY, NO_FRAME, fresh_run_dir, frame,  # noqa: E402
                    mean_difference, snapshots, write_frames)
from smtp_script import SmtpScript, all_replies, expected_session, subject  # noqa: E402

CCTV = os.environ["CCTV_TEST_BUILD"]
# Debian's faketime package; the folder is named after the architecture,
# which a cross build's tests name.
FAKETIME_LIBRARY = os.environ.get("FAKETIME_LIBRARY") or \
    (glob.glob("/usr/lib/*/faketime/libfaketime.so.1") + [""])[0]
BLUE_PLUS_5 = (100, 100, 105)     # mean difference exactly 5.0 in blue
GREEN_RED = (200, 200, 100)       # differs from GREY only in green and red


class MotionLoop(unittest.TestCase):
    def setUp(self):
        self.day_dir = fresh_run_dir()

    def run_cctv(self):
        return subprocess.run([CCTV], capture_output=True, timeout=60, stdin=subprocess.DEVNULL)

    def snapshots(self):
        return snapshots(self.day_dir)

    def check_detection(self, result, server, frames, newer):
        """One mail of the newer frame of a pair: path twice, six replies."""
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(server.wait_sessions(1))
        snapshots = self.snapshots()
        self.assertEqual(len(snapshots), 1)
        path = snapshots[0]
        stamp = os.path.basename(path)[:-len(".jpg")]
        self.assertRegex(stamp, r"^\d{4}\.\d{1,2}\.\d{1,2}_\d{1,2}:\d{1,2}:\d{1,2}\.\d{1,6}$")
        line = path.encode() + b"\n"
        self.assertEqual(result.stdout, line + line + all_replies() + NO_FRAME)
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(len(server.sessions), 1)
        self.assertEqual(bytes(server.sessions[0].received),
                         expected_session(stamp.encode(), stamp.encode(), data))
        saved = Image.open(path).convert("RGB")
        for other in frames:
            if other is not newer:
                self.assertGreater(mean_difference(saved, other), 20)
        self.assertLess(mean_difference(saved, newer), 3)

    def test_no_motion(self):
        cases = {
            "mean exactly at the threshold": [frame(GREY), frame(BLUE_PLUS_5)],
            "change in the second and third channels only": [frame(GREY), frame(GREEN_RED)],
            "no frame at all": [],
        }
        for name, images in cases.items():
            with self.subTest(name):
                self.setUp()
                write_frames(images)
                with SmtpScript() as server:
                    result = self.run_cctv()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, NO_FRAME)
                self.assertEqual(server.sessions, [])
                self.assertEqual(self.snapshots(), [])

    def test_motion_saves_and_mails_the_newer_frame(self):
        older, newer = frame(GREY), frame(BRIGHT)
        write_frames([older, newer])
        with SmtpScript() as server:
            result = self.run_cctv()
        self.check_detection(result, server, [older, newer], newer)

    def test_frames_pair_one_two_three_four(self):
        # Pairs (1,2) and (3,4) are still, (5,6) moves; pairing (2,3), (4,5)
        # would alarm twice.
        a, b, c = frame(GREY), frame(BRIGHT), frame((20, 20, 20))
        write_frames([a, a, b, b, a, c])
        with SmtpScript() as server:
            result = self.run_cctv()
        self.check_detection(result, server, [a, b], c)

    def test_frame_of_another_size_does_not_stop_the_loop(self):
        # The reading backend may rescale such a frame; either way the loop
        # goes on and the last pair still alarms.
        a, b = frame(GREY), frame(BRIGHT)
        write_frames([a, frame(BRIGHT, (32, 24)), a, b])
        with SmtpScript() as server:
            result = self.run_cctv()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.endswith(all_replies() + NO_FRAME), result.stdout)
        self.assertTrue(server.wait_sessions(1))

    def test_arguments_start_nothing(self):
        # Any argument: one line, status 2, and nothing made or written.
        write_frames([frame(GREY), frame(BRIGHT)])
        os.rmdir(BASE)
        for args in (["--help"], ["now"], ["-h", "x"]):
            with self.subTest(args=args):
                result = subprocess.run([CCTV] + args, capture_output=True, timeout=30,
                                        stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertRegex(result.stderr.decode(), r"\Acctv takes no arguments: its settings "
                                 r"are built in; man cctv says them \(THIS BUILD\), and "
                                 r"/\S+/settings\.cmake holds them\n\Z")
                self.assertFalse(os.path.exists(BASE))

    def test_closed_standard_descriptors(self):
        # Started with standard input and output closed, as some starter
        # scripts do: neither a snapshot nor the socket may take their
        # numbers, or the replies would be printed into the socket.
        images = [frame(GREY), frame(BRIGHT)] * 4
        write_frames(images)
        with SmtpScript() as server:
            result = subprocess.run(["/bin/sh", "-c", 'exec "$0" <&- >&-', CCTV],
                                    capture_output=True, timeout=60)
            self.assertTrue(server.wait_sessions(4))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        by_stamp = {os.path.basename(p)[:-len(".jpg")].encode(): p for p in self.snapshots()}
        self.assertEqual(len(server.sessions), 4)
        for session in server.sessions:
            stamp = subject(session)
            with open(by_stamp[stamp], "rb") as f:
                self.assertEqual(bytes(session.received), expected_session(stamp, stamp, f.read()))

    def test_day_directory_removed_while_running(self):
        # The directory made at start is removed before the first motion:
        # the snapshot makes it again and is saved there, and mailed.
        older, newer = frame(GREY), frame(BRIGHT)
        write_frames([older] * 6 + [older, newer])

        def remove_when_made():
            deadline = time.time() + 20
            while not os.path.isdir(self.day_dir) and time.time() < deadline:
                time.sleep(0.01)
            os.rmdir(self.day_dir)
        remover = threading.Thread(target=remove_when_made)
        with SmtpScript() as server:
            remover.start()
            result = self.run_cctv()
            remover.join()
        self.check_detection(result, server, [older, newer], newer)

    def test_snapshots_after_midnight_go_into_the_new_day(self):
        # The clock starts five seconds before midnight; each snapshot is
        # filed under the day of its own stamp, and the start still makes
        # the directory of the day it started.
        write_frames([frame(GREY), frame(BRIGHT)] * 10)
        env = dict(os.environ, TZ="UTC", LD_PRELOAD=FAKETIME_LIBRARY,
                   FAKETIME="@2026-03-07 23:59:55", FAKETIME_DONT_FAKE_MONOTONIC="1",
                   # The sanitizers' runtime need not come first here.
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        with SmtpScript() as server:
            result = subprocess.run([CCTV], capture_output=True, timeout=60,
                                    stdin=subprocess.DEVNULL, env=env)
            server.wait_sessions(len(server.sessions))
        self.assertEqual(result.returncode, 0, result.stderr)
        days = sorted(os.listdir(BASE))
        self.assertEqual(days, ["2026.3.7", "2026.3.8"])
        stamps = []
        for day in days:
            for name in os.listdir(os.path.join(BASE, day)):
                self.assertTrue(name.startswith(day + "_"), "%s filed under %s" % (name, day))
                stamps.append(name)
        self.assertEqual(len(stamps), 10)
        self.assertEqual(len(server.sessions), 10)

    def test_esc_on_the_terminal_stops(self):
        write_frames([frame(GREY)] * 40)
        controller, terminal = pty.openpty()
        before = termios.tcgetattr(terminal)
        with SmtpScript():
            process = subprocess.Popen([CCTV], stdin=terminal, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            time.sleep(1.5)
            os.write(controller, b"\x1b")
            out, err = process.communicate(timeout=10)
        after = termios.tcgetattr(terminal)
        os.close(controller)
        os.close(terminal)
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual(out, b"", "stopped by Esc, not by the end of the frames")
        self.assertEqual(after, before, "terminal settings not restored")


    def test_ctrl_s_on_the_terminal_does_not_stop_the_output(self):
        # With the terminal as standard input and output, Ctrl-S is just a
        # key: the output goes on and every detection is mailed.
        write_frames([frame(GREY), frame(BRIGHT)] * 3)
        controller, terminal = pty.openpty()
        with SmtpScript() as server:
            process = subprocess.Popen([CCTV], stdin=terminal, stdout=terminal,
                                       stderr=subprocess.PIPE)
            time.sleep(0.5)
            os.write(controller, b"\x13")
            _, err = process.communicate(timeout=30)
            self.assertTrue(server.wait_sessions(3))
        shown = b""
        while select.select([controller], [], [], 0.2)[0]:
            shown += os.read(controller, 65536)
        os.close(controller)
        os.close(terminal)
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual(len(server.sessions), 3)
        self.assertTrue(all(s.accepted for s in server.sessions))
        self.assertIn(NO_FRAME.rstrip(b"\n"), shown)

    def test_background_job_leaves_the_terminal_alone(self):
        # As "cctv &" from a shell: the terminal is the controlling one, but
        # another process group has its foreground. Touching its settings
        # would stop the program (SIGTTOU); it must run to the end instead.
        write_frames([frame(GREY)] * 2)
        controller, terminal = pty.openpty()
        before = termios.tcgetattr(terminal)
        leader = os.fork()
        if leader == 0:
            # A session whose foreground is this process, and cctv in a
            # process group of its own behind it.
            os.setsid()
            fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)
            child = subprocess.Popen([CCTV], stdin=terminal, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, process_group=0)
            try:
                status = child.wait(timeout=20)
            except subprocess.TimeoutExpired:
                child.kill()
                status = 99
            os._exit(status & 0xff)
        _, status = os.waitpid(leader, 0)
        after = termios.tcgetattr(terminal)
        os.close(controller)
        os.close(terminal)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, "stopped or failed in the background")
        self.assertEqual(after, before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
