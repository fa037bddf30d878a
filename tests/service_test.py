"""The real program as a service: stop signals, output as it happens, and
the spacing of mails (the gap test build waits 3 s between two mails).

A scripted server on port 25 (in a private network namespace, netns.sh)
takes the mails.
"""

import fcntl
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frames import BRIGHT, GREY, NO_FRAME, fresh_run_dir, frame, snapshots, write_frames  # noqa: E402
from smtp_script import (SmtpScript, all_replies, expected_session, full_listener,  # noqa: E402
                         subject)

CCTV = os.environ["CCTV_TEST_BUILD"]
CCTV_GAP = os.environ["CCTV_GAP_TEST_BUILD"]
MAIL_GAP = 3


def start(program):
    # Unbuffered: a line read with readline() must not take the next ones
    # with it, out of the reach of communicate().
    return subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, bufsize=0)


class Service(unittest.TestCase):
    def setUp(self):
        self.day_dir = fresh_run_dir()

    def test_stop_signal_during_the_pause(self):
        # Most of a run is pauses, one after each first frame of a pair; one
        # signal, or two, end the program with status 0, long before the
        # frames run out.
        for signals in ([signal.SIGTERM], [signal.SIGINT], [signal.SIGHUP],
                        [signal.SIGTERM, signal.SIGTERM]):
            with self.subTest(signals=signals):
                fresh_run_dir()
                write_frames([frame(GREY)] * 30)
                process = start(CCTV)
                time.sleep(2.5)
                for s in signals:
                    process.send_signal(s)
                out, err = process.communicate(timeout=5)
                self.assertEqual(process.returncode, 0, err)
                self.assertEqual(out, b"")

    def test_stop_signal_during_a_mail(self):
        # The server greets a second late; the signal comes while the mail
        # waits for it. The path line is already out (line by line, not at
        # exit); the mail is completed and nothing printed is lost. A hang-up
        # (the terminal or session gone) stops it the same way.
        for stop in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=stop):
                self.day_dir = fresh_run_dir()
                write_frames([frame(GREY), frame(BRIGHT)] + [frame(GREY)] * 20)
                with SmtpScript(greeting_delay=1.0) as server:
                    process = start(CCTV)
                    first_line = process.stdout.readline()
                    self.assertIsNone(process.poll(), "the path line came only at exit")
                    # The signal comes once the server has the connection
                    # (under emulation on a busy machine that may take a while).
                    deadline = time.time() + 60
                    while not server.sessions and time.time() < deadline:
                        time.sleep(0.01)
                    self.assertTrue(server.sessions, "the mail never connected")
                    process.send_signal(stop)
                    out, err = process.communicate(timeout=10)
                    self.assertTrue(server.wait_sessions(1))
                self.assertEqual(process.returncode, 0, err)
                self.assertEqual(err, b"")
                [path] = snapshots(self.day_dir)
                stamp = os.path.basename(path)[:-len(".jpg")].encode()
                self.assertEqual(first_line, path.encode() + b"\n")
                self.assertEqual(first_line + out, first_line * 2 + all_replies())
                with open(path, "rb") as f:
                    self.assertEqual(bytes(server.sessions[0].received),
                                     expected_session(stamp, stamp, f.read()))

    def test_output_to_a_pipe_whose_reader_has_gone(self):
        # As "cctv | head -n 3": once the reader is gone, what is printed is
        # dropped, and every detection is still saved and mailed.
        write_frames([frame(GREY), frame(BRIGHT)] * 3)
        with SmtpScript() as server:
            process = start(CCTV)
            process.stdout.close()
            err = process.stderr.read()
            process.wait(timeout=60)
            self.assertTrue(server.wait_sessions(3))
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual(err, b"")
        self.assertEqual(len(snapshots(self.day_dir)), 3)
        self.assertEqual(len(server.sessions), 3)
        self.assertTrue(all(s.accepted for s in server.sessions))

    def test_stop_signal_during_the_connect(self):
        # A listener whose queue is full never completes the connect: a
        # SIGTERM then ends the mail, reported as not sent, and the program,
        # with status 0 and long before the connect's time-out.
        write_frames([frame(GREY), frame(BRIGHT)] + [frame(GREY)] * 20)
        sockets = full_listener()
        try:
            process = start(CCTV)
            first_line = process.stdout.readline()
            time.sleep(0.3)
            process.send_signal(signal.SIGTERM)
            start_stop = time.monotonic()
            out, err = process.communicate(timeout=10)
            elapsed = time.monotonic() - start_stop
        finally:
            for s in sockets:
                s.close()
        self.assertEqual(process.returncode, 0, err)
        self.assertLess(elapsed, 1)
        path = first_line.decode().rstrip("\n")
        self.assertEqual(err.decode(), "mail of %s not sent: the alarm was asked to stop at "
                         "connect\n" % path)
        self.assertEqual(snapshots(self.day_dir), [path])

    def test_stuck_reader_never_stalls_the_alarm(self):
        # Standard output is a small pipe that nobody reads, and every reply
        # is 100 KB: each detection is still saved and mailed. A SIGTERM then
        # ends it at once; or, once the reader reads again, one line says
        # how many lines were dropped.
        pairs = 8
        for ending in ("SIGTERM", "reader back"):
            with self.subTest(ending):
                self.day_dir = fresh_run_dir()
                write_frames([frame(GREY), frame(BRIGHT)] * pairs + [frame(GREY)] * 8)
                with SmtpScript(padding=100000) as server:
                    process = start(CCTV)
                    fcntl.fcntl(process.stdout, fcntl.F_SETPIPE_SZ, 4096)
                    self.assertTrue(server.wait_sessions(pairs, timeout=40))
                    if ending == "SIGTERM":
                        process.send_signal(signal.SIGTERM)
                        start_stop = time.monotonic()
                        process.wait(timeout=10)
                        # What is queued gets 0.5 s at the exit; a build with
                        # leak checking takes some tenths of its own to end,
                        # more on a loaded machine. A reader that nobody
                        # drains would hold it until the timeout.
                        self.assertLess(time.monotonic() - start_stop, 2)
                        out, err = b"", process.stderr.read()
                        process.stdout.close()
                        process.stderr.close()
                    else:
                        out, err = process.communicate(timeout=30)
                self.assertEqual(process.returncode, 0, err)
                self.assertEqual(err, b"")
                self.assertEqual(len(snapshots(self.day_dir)), pairs)
                self.assertTrue(all(s.accepted for s in server.sessions))
                if ending == "reader back":
                    self.assertRegex(out.decode(), r"\noutput stalled: \d+ lines dropped\n")
                    self.assertTrue(out.endswith(NO_FRAME))

    def test_mail_gap_counts_only_mails_that_went_out(self):
        # The first mail is refused: the next detection, a second later, is
        # mailed all the same, and the gap counts from it.
        write_frames([frame(GREY), frame(BRIGHT)] * 3)
        refusal = b"452 4.3.1 Insufficient system storage\r\n"
        with SmtpScript(first_replies={b"RCPT": refusal}) as server:
            process = start(CCTV_GAP)
            out, err = process.communicate(timeout=60)
            self.assertTrue(server.wait_sessions(2))
        self.assertEqual(process.returncode, 0, err)
        self.assertRegex(err.decode(), r"^mail of \S+ not sent: the mail server refused it at "
                         r"RCPT: 452 4\.3\.1 Insufficient system storage\n$")
        self.assertEqual(len(server.sessions), 2)
        self.assertFalse(server.sessions[0].accepted)
        self.assertTrue(server.sessions[1].accepted)
        # In the order they were taken, as printed.
        paths = list(dict.fromkeys(line for line in out.split(b"\n") if line.endswith(b".jpg")))
        self.assertEqual(len(paths), 3)
        self.assertEqual(subject(server.sessions[1]), os.path.basename(paths[1])[:-len(b".jpg")])

    def test_mail_gap_keeps_snapshots_and_spaces_mails(self):
        # Motion in each of 8 pairs, a pair about every second: every
        # snapshot is kept and printed, only those 3 s after the last mail
        # are mailed (and printed a second time by the mail step).
        write_frames([frame(GREY), frame(BRIGHT)] * 8)
        accepted = []
        with SmtpScript() as server:
            process = start(CCTV_GAP)
            out, err = process.communicate(timeout=60)
            accepted = [s.accepted_at for s in server.sessions]
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual(err, b"")
        paths = snapshots(self.day_dir)
        self.assertEqual(len(paths), 8)
        mailed = {subject(s) for s in server.sessions}
        self.assertGreaterEqual(len(mailed), 2)
        self.assertLess(len(mailed), 8)
        for path in paths:
            stamp = os.path.basename(path)[:-len(".jpg")].encode()
            self.assertEqual(out.count(path.encode() + b"\n"), 2 if stamp in mailed else 1)
        for earlier, later in zip(accepted, accepted[1:]):
            self.assertGreaterEqual(later - earlier, MAIL_GAP - 0.1)
        self.assertTrue(out.endswith(NO_FRAME))


if __name__ == "__main__":
    unittest.main(verbosity=2)
