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
from smtp_script import GREETING, REPLIES, SmtpScript, all_replies, expected_session  # noqa: E402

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

    def test_each_whole_reply_printed_before_the_next_command(self):
        # A late greeting must still come before HELO; replies that come a
        # byte at a time, or in 1023-byte reads (a 1504-byte greeting), are
        # read to their ends, so that each is printed whole before the next
        # command goes out.
        long_greeting = b"220-" + b"y" * 1490 + b"\r\n220 ok\r\n"
        cases = {
            "late greeting": (dict(greeting_delay=0.3), GREETING),
            "one byte at a time": (dict(split=True), GREETING),
            "greeting longer than one read": (dict(greeting=long_greeting), long_greeting),
        }
        data = b"x" * 10
        self.write_file(data)
        for name, (settings, greeting) in cases.items():
            with self.subTest(name):
                with SmtpScript(**settings) as server:
                    result = self.send()
                    self.assertTrue(server.wait_sessions(1))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                self.assertFalse(server.sessions[0].early, "HELO was sent before the greeting")
                self.assertEqual(bytes(server.sessions[0].received),
                                 expected_session(SUBJECT, SUBJECT, data))
                self.assertEqual(result.stdout,
                                 self.path.encode() + b"\n" + all_replies(greeting))

    def test_refusal_ends_the_mail(self):
        # The last line of a multi-line refusal is reported, and the server
        # gets a QUIT and nothing else after the refused command.
        self.write_file(b"abc")
        refusal = b"550-5.1.1 first line\r\n550 5.1.1 <root@localhost>: User unknown\r\n"
        with SmtpScript(replies={b"RCPT": refusal}) as server:
            result = self.send()
            self.assertTrue(server.wait_sessions(1))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.decode(),
                         "mail of %s not sent: the mail server refused it at RCPT: "
                         "550 5.1.1 <root@localhost>: User unknown\n" % self.path)
        self.assertEqual(bytes(server.sessions[0].received),
                         b"HELO localhost\nMAIL From: <cctv@localhost>\n"
                         b"RCPT To: <root@localhost>\nQUIT\n")
        self.assertEqual(result.stdout, self.path.encode() + b"\n" + GREETING +
                         REPLIES[b"HELO"] + REPLIES[b"MAIL"] + refusal + REPLIES[b"QUIT"])

    def test_reply_that_never_completes(self):
        # Lines keep saying that more follows, then nothing comes: the
        # time-out of the reply ends the mail, with no QUIT.
        self.write_file(b"abc")
        with SmtpScript(replies={b"HELO": b"250-more follows\r\n"}) as server:
            start = time.monotonic()
            result = self.send()
            elapsed = time.monotonic() - start
            self.assertTrue(server.wait_sessions(1))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertGreaterEqual(elapsed, 1.9)
        self.assertEqual(result.stderr.decode(), "mail of %s not sent: no answer from the mail "
                         "server within 2 s at HELO\n" % self.path)
        self.assertEqual(bytes(server.sessions[0].received), b"HELO localhost\n")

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
