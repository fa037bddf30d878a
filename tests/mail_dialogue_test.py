"""The mail dialogue, byte for byte, against a scripted server on port 25.

Runs the real sendmail through the send_one driver of the test build,
whose reply time-out is 2 s. Needs a private network namespace (netns.sh).
"""

import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_script import SmtpScript, all_replies, expected_session  # noqa: E402

SEND_ONE = os.environ["SEND_ONE"]
SUBJECT = b"2026.3.7_9:5:2.40"


class MailDialogue(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "snapshot.jpg")

    def tearDown(self):
        self.dir.cleanup()

    def write_file(self, data):
        with open(self.path, "wb") as f:
            f.write(data)

    def send(self, path=None):
        return subprocess.run([SEND_ONE, SUBJECT, SUBJECT, path or self.path],
                              capture_output=True, timeout=30)

    def test_message_bytes_for_each_file_size(self):
        # 57 bytes make exactly one 76-character line; 57 * 36 end on a
        # full line too; the file is encoded in blocks of 57 * 1024 bytes,
        # so the last sizes span two and three blocks.
        rng = random.Random(7)
        for size in (0, 1, 1023, 1024, 57, 57 * 36, 5000, 57 * 1024 + 1000, 130001):
            with self.subTest(size=size):
                data = bytes(rng.randrange(256) for _ in range(size))
                self.write_file(data)
                with SmtpScript() as server:
                    result = self.send()
                    self.assertTrue(server.wait_sessions(1))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(bytes(server.sessions[0].received),
                                 expected_session(SUBJECT, SUBJECT, data))
                self.assertEqual(result.stdout,
                                 self.path.encode() + b"\n" + all_replies())

    def test_greeting_is_awaited_and_each_reply_printed(self):
        # A greeting that comes late must still come before HELO, and the
        # six reads print every reply.
        self.write_file(b"x" * 10)
        with SmtpScript(greeting_delay=0.3) as server:
            result = self.send()
            self.assertTrue(server.wait_sessions(1))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(server.sessions[0].early, "HELO was sent before the greeting")
        self.assertEqual(result.stdout, self.path.encode() + b"\n" + all_replies())

    def test_reply_longer_than_one_read(self):
        # The first read takes 1023 bytes of a 1504-byte greeting; the rest
        # is printed by the next read, so the whole greeting is printed in
        # order, the mail still goes out whole, and the reads stay one
        # reply behind (the last one may go unread).
        greeting = b"220-" + b"y" * 1490 + b"\r\n220 ok\r\n"
        data = b"x" * 10
        self.write_file(data)
        with SmtpScript(greeting=greeting) as server:
            result = self.send()
            self.assertTrue(server.wait_sessions(1))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(bytes(server.sessions[0].received),
                         expected_session(SUBJECT, SUBJECT, data))
        full = self.path.encode() + b"\n" + all_replies(greeting)
        self.assertTrue(result.stdout.startswith(self.path.encode() + b"\n" + greeting))
        self.assertEqual(result.stdout, full[:len(result.stdout)])

    def test_no_server(self):
        self.write_file(b"abc")
        result = self.send()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"connect() error!")
        self.assertEqual(result.stdout, self.path.encode() + b"\n")

    def test_connect_that_never_completes(self):
        # A listener whose queue is full drops further SYNs: the connect
        # waits out the 2 s time-out and counts as a failed connect.
        self.write_file(b"abc")
        listener = socket.socket()
        listener.bind(("127.0.0.1", 25))
        listener.listen(0)
        fillers = []
        for _ in range(3):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", 25))
            fillers.append(filler)
        time.sleep(0.2)
        try:
            start = time.monotonic()
            result = self.send()
            elapsed = time.monotonic() - start
        finally:
            for s in fillers + [listener]:
                s.close()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"connect() error!")
        self.assertGreaterEqual(elapsed, 1.9)

    def test_missing_file_makes_no_connection(self):
        with SmtpScript() as server:
            result = self.send(os.path.join(self.dir.name, "missing.jpg"))
            time.sleep(0.2)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"open error!\n")
        self.assertEqual(server.sessions, [])

    def test_snapshot_that_cannot_be_read(self):
        # A directory opens but fails to read (EISDIR): the attachment ends
        # there, the mail is still completed and the failure is reported.
        with SmtpScript() as server:
            result = self.send(self.dir.name)
            self.assertTrue(server.wait_sessions(1))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr,
                         b"cannot read the snapshot (Is a directory): the attachment ends there\n")
        self.assertEqual(bytes(server.sessions[0].received),
                         expected_session(SUBJECT, SUBJECT, b""))

    def test_server_closing_after_helo(self):
        self.write_file(os.urandom(50000))
        with SmtpScript(close_after=b"HELO") as server:
            result = self.send()
        self.assertNotEqual(result.returncode, -signal.SIGPIPE, "killed by SIGPIPE")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(bytes(server.sessions[0].received).startswith(b"HELO localhost\n"))
        self.assertEqual(result.stderr.decode(), "mail of %s not sent: the mail server closed "
                         "the connection at HELO\n" % self.path)

    def test_server_that_never_answers(self):
        self.write_file(b"abc")
        with SmtpScript(silent=True) as server:
            start = time.monotonic()
            result = self.send()
            elapsed = time.monotonic() - start
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertGreaterEqual(elapsed, 1.9)
        self.assertEqual(result.stderr.decode(), "mail of %s not sent: no answer from the mail "
                         "server within 2 s at greeting\n" % self.path)
        self.assertEqual(bytes(server.sessions[0].received), b"")


if __name__ == "__main__":
    unittest.main(verbosity=2)
